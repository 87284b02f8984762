#!/usr/bin/env bash
# The RAR header walk fuzz target over the RAR test archives and a RAR 4 archive made by python,
# each behind the target's three leading bytes (one volume).
#   platform/sevenzip/fuzz/run.sh [seconds=30] [corpus folder (kept between runs)]
set -euo pipefail
cd "$(dirname "$0")/../../.."
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
for f in platform/sevenzip/tests/data/rar/*.rar; do
  [ "$(stat -c%s "$f")" -le 65000 ] || continue
  { printf '\0\0\0'; cat "$f"; } > "$seeds/$(basename "$f")"
done
# Two volumes of a set, cut where the second begins.
a=platform/sevenzip/tests/data/rar/rar_multivolume.part0001.rar
python3 - "$a" "$seeds/two-volumes" <<'PY'
import sys
b = open(sys.argv[1], 'rb').read()[:30000]
cut = len(b) // 2
open(sys.argv[2], 'wb').write(bytes([1, cut & 0xFF, cut >> 8]) + b)
PY
python3 - "$seeds/rar4-python" <<'PY'
import struct, sys, zlib
def block(kind, flags, body):
    head = struct.pack('<BHH', kind, flags, 7 + len(body)) + body
    return struct.pack('<H', zlib.crc32(head) & 0xFFFF) + head
body = struct.pack('<IIBIIBBHI', 5, 5, 3, 0, 0, 29, 0x30, 1, 0x20) + struct.pack('<II', 0, 0) + b'a'
data = b'Rar!\x1a\x07\x00' + block(0x73, 0, bytes(6)) + block(0x74, 0x8100, body) + b'hello' + block(0x7B, 0, b'')
open(sys.argv[1], 'wb').write(b'\0\0\0' + data)
PY
exec scripts/fuzz_target.sh rar_walk_fuzz build-sanitize/platform/sevenzip/fuzz/rar_walk_fuzz "$seeds" 65536 "${1:-30}" "${2:-}"

#!/usr/bin/env bash
# The index engine fuzz target over ZIP archives made by zip, 7z and python (ZIP64 records, a
# stub before the archive) and index-file tables made by python.
#   platform/index/fuzz/run.sh [seconds=30] [corpus folder (kept between runs)]
set -euo pipefail
cd "$(dirname "$0")/../../.."
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
w=$seeds/w
mkdir -p "$w/tree/sub"
printf 'first item\n' > "$w/tree/a.txt"
head -c 3000 /dev/urandom > "$w/tree/sub/b.bin"
(cd "$w/tree" && zip -q -r "$w/a.zip" . && zip -q -0 -r "$w/stored.zip" . && 7z a -tzip -bd -y "$w/b.zip" . >/dev/null)
python3 - "$w" <<'PY'
import sys, zipfile
w = sys.argv[1]
zipfile.ZIP64_LIMIT = 1
with zipfile.ZipFile(w + '/z64.zip', 'w') as z:
    z.writestr('x.txt', 'bytes of x.txt')
    z.writestr('d/y.txt', 'bytes of y.txt' * 40)
PY
{ head -c 700 /dev/zero; cat "$w/a.zip"; } > "$w/stub.zip"
for f in a stored b z64 stub; do { printf '\0'; cat "$w/$f.zip"; } > "$seeds/zip-$f"; done
# Tables: [length: 2][read offset: 4][table][blobs], checkpoints of 40 bytes, chunk entries of 16.
python3 - "$seeds" <<'PY'
import struct, sys, zlib
out = sys.argv[1]
window = zlib.compress(bytes(32768), 1)
points = struct.pack('<QQQIIII', 0, 0, 0, 0, 0, 0, 0)
points += struct.pack('<QQQIIII', 400000, 1 << 20, 48 + 90, len(window), zlib.crc32(window), 3, 0)
open(out + '/deflate-table', 'wb').write(bytes([1]) + struct.pack('<HI', len(points), 1234567) + points + window)
chunk = zlib.compress(b'x' * 1000)
entries = b''.join(struct.pack('<QII', 48 + 90, len(chunk), zlib.crc32(chunk)) for _ in range(6))
open(out + '/chunk-table', 'wb').write(bytes([2]) + struct.pack('<HI', len(entries), 99) + entries + chunk)
PY
exec scripts/fuzz_target.sh index_fuzz build-sanitize/platform/index/fuzz/index_fuzz "$seeds" 65536 "${1:-30}" "${2:-}"

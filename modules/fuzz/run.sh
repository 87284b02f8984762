#!/usr/bin/env bash
# The JXModule fuzz target over VHD, VMDK and VDI images made by qemu-img, partition layouts made
# by sfdisk, a remote cache file and a cue sheet with its WAV file made by python.
#   modules/fuzz/run.sh [seconds=30] [corpus folder (kept between runs)]
set -euo pipefail
cd "$(dirname "$0")/../.."
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
w=$seeds/w
mkdir -p "$w"
seed() { { printf "\\$(printf %03o "$1")"; head -c 65536 "$2"; } > "$seeds/$3"; }
for kind in 0:vpc:vhd 1:vmdk:vmdk 2:vdi:vdi; do
  IFS=: read -r k fmt ext <<<"$kind"
  qemu-img create -q -f "$fmt" "$w/d.$ext" 8M
  seed "$k" "$w/d.$ext" "$ext-dynamic"
done
qemu-img create -q -f vpc -o subformat=fixed "$w/f.vhd" 1M
{ printf '\0'; tail -c 512 "$w/f.vhd"; } > "$seeds/vhd-fixed-footer"
qemu-img create -q -f vmdk -o subformat=monolithicFlat "$w/flat.vmdk" 1M
seed 1 "$w/flat.vmdk" vmdk-descriptor
truncate -s 8M "$w/mbr.img"
printf 'label: dos\nstart=8, size=16, type=7\nstart=32, size=64, type=5\nstart=36, size=8, type=b\n' |
  sfdisk -q --no-reread --no-tell-kernel "$w/mbr.img" >/dev/null
seed 4 "$w/mbr.img" mbr-extended
truncate -s 8M "$w/gpt.img"
printf 'label: gpt\nfirst-lba: 34\nstart=40, size=64\n' | sfdisk -q --no-reread --no-tell-kernel "$w/gpt.img" >/dev/null
seed 4 "$w/gpt.img" gpt
python3 - "$seeds" <<'PY'
import io, struct, sys, wave
out = sys.argv[1]
# A remote cache header: size, block size, nothing stored, table offset and data offset.
head = bytearray(512 + 512)
struct.pack_into('<HH', head, 8, 1, 0)
struct.pack_into('<QIIII', head, 16, 10000, 4096, 0, 512, 1024)
head[512:524] = b'\xff' * 12
open(out + '/cache', 'wb').write(bytes([5]) + bytes(head))
b = io.BytesIO()
with wave.open(b, 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
    w.writeframes(bytes(4 * 3000))
cue = b'FILE "a.wav" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n'
open(out + '/cue-wav', 'wb').write(bytes([6, len(cue)]) + cue + b.getvalue())
PY
exec scripts/fuzz_target.sh module_fuzz build-sanitize/modules/fuzz/module_fuzz "$seeds" 65536 "${1:-30}" "${2:-}"

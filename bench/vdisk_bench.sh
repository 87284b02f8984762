#!/bin/bash
# Compares reads of 1 GiB VHD, VMDK and VDI images through JXModule with `qemu-img bench` on the
# same images: sequential 64 KiB reads over the disk, and 4 KiB reads at a large prime stride.
# Both sides read with system buffering off (-t none). Prints seconds and module/qemu ratios
# (above 1: the module is slower). Where the file layer cannot use O_DIRECT on the folder's file
# system, the module's reads go through the page cache while qemu's do not. The layer turns
# O_DIRECT on with fcntl after the open: a trace shows it on F_SETFL, not on openat.
#   bench/vdisk_bench.sh [build-folder] [work-folder]
set -euo pipefail
build=${1:-build}
work=${2:-$(mktemp -d /tmp/vdisk-bench.XXXXXX)}
bench="$build/bench/vdisk_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build --preset default --target vdisk_bench)"; exit 1; }
export JX_DIST="$(cd "$build/dist" && pwd)"
mkdir -p "$work"
raw="$work/disk.raw"
if [ ! -f "$raw" ]; then
  truncate -s 1G "$raw"
  printf 'label: dos\nstart=2048, type=7\n' | sfdisk -q --no-reread --no-tell-kernel "$raw"
  # Every block allocated: data in the whole partition.
  qemu-io -f raw -c "write -P 0x5a 1M 1023M" "$raw" >/dev/null
fi
# A direct read first waits for the dirty pages of its range: new images go to disk before any
# run, or the first side to read pays for their write-back.
sync "$raw"
declare -A qfmt=([vhd]=vpc [vmdk]=vmdk [vdi]=vdi)
declare -A opts=([vhd]="-o subformat=dynamic" [vmdk]="-o subformat=monolithicSparse" [vdi]="")
count64=16384
count4=20000
step4=$((4096 * 104729))
printf '%-5s %10s %10s %7s %10s %10s %7s\n' format seq-mod seq-qemu ratio rand-mod rand-qemu ratio
for f in vhd vmdk vdi; do
  img="$work/disk.$f"
  [ -f "$img" ] || qemu-img convert -f raw -O "${qfmt[$f]}" ${opts[$f]} "$raw" "$img"
  sync "$img"
  out=$("$bench" "$f" "$img" "$count64" "$count4" "$step4")
  mseq=$(awk '/^seq64k/ {print $2}' <<<"$out")
  mrand=$(awk '/^rand4k/ {print $2}' <<<"$out")
  qseq=$(qemu-img bench -f "${qfmt[$f]}" -t none -d 1 -c "$count64" -s 65536 "$img" | awk '/Run completed/ {print $4}')
  qrand=$(qemu-img bench -f "${qfmt[$f]}" -t none -d 1 -c "$count4" -s 4096 -S "$step4" "$img" |
          awk '/Run completed/ {print $4}')
  awk -v f="$f" -v ms="$mseq" -v qs="$qseq" -v mr="$mrand" -v qr="$qrand" \
    'BEGIN { printf "%-5s %10s %10s %7.2f %10s %10s %7.2f\n", f, ms, qs, ms / qs, mr, qr, mr / qr }'
done
echo "images kept in $work"

#!/bin/bash
# Reads and writes of a 100 MB file on a FAT32 volume: through the drive folder of tools/jxmount
# (a VHD image whose volume the system's FAT driver, jxfat, shows over the raw device file), and
# through jxfat and Debian's fusefat each run alone over the plain volume file. Cold reads (the
# page cache dropped where this runs as root), best of three.
#   bench/fat_read.sh [build dir]
# Goal: the drive folder reads the file at 50 MB/s or more.
set -euo pipefail
build=${1:-build}
dist=$(cd "$build/dist" && pwd)
jxmount=$dist/tools/jxmount
for tool in mkfs.vfat mcopy qemu-img sfdisk; do
  command -v $tool >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)"; exit 1; }
done
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run HOME=$work/home TZ=UTC
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$work/mnt"
pids=()
cleanup() {
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
# shellcheck source=jxmount_lib.sh
source "$root/bench/jxmount_lib.sh"

size=100000000
head -c $size /dev/urandom > "$work/file.bin"
truncate -s 240M "$work/part.raw"
mkfs.vfat -F 32 "$work/part.raw" >/dev/null
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/part.raw" "$work/file.bin" ::/file.bin
truncate -s 241M "$work/disk.raw"
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q --no-reread --no-tell-kernel "$work/disk.raw"
dd if="$work/part.raw" of="$work/disk.raw" bs=1M seek=1 conv=notrunc status=none
qemu-img convert -f raw -O vpc "$work/disk.raw" "$work/disk.vhd"
rm "$work/disk.raw"

rate() { calc "round($size / $1 / 1e6, 1)"; }
report() {  # label read-seconds
  printf '%-34s %7s MB/s\n' "$1" "$(rate "$2")"
}
read_file() { cat "$1" > /dev/null; }

start_jxmount "$work/disk.vhd" --letter F
t=$(best_of_3 "drive folder read" read_file "$jx_dir/file.bin")
report "drive folder (jxfat), read" "$t"
t=$(best_of_3 "drive folder write" cp "$work/file.bin" "$jx_dir/copy.bin")
report "drive folder (jxfat), write" "$t"
stop_jxmount

mount_alone() {  # driver...
  "$@" >/dev/null 2>&1 &
  pids+=("$!")
  for _ in $(seq 100); do grep -q " $work/mnt fuse" /proc/self/mounts && return; sleep 0.1; done
  echo "$1 did not mount" >&2
  exit 1
}
mount_alone "$dist/jxfat" "$work/part.raw" "$work/mnt"
t=$(best_of_3 "jxfat alone read" read_file "$work/mnt/file.bin")
report "jxfat alone over the file, read" "$t"
fusermount3 -u "$work/mnt"
if command -v fusefat >/dev/null; then
  mount_alone fusefat "$work/part.raw" "$work/mnt" -f -o rw+
  t0=$(now); read_file "$work/mnt/file.bin"; t1=$(now)
  report "fusefat alone over the file, read" "$(calc "$t1 - $t0")"
  fusermount3 -u "$work/mnt"
fi

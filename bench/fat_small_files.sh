#!/bin/bash
# Many small files written to a FAT32 volume: COUNT files of 4 KiB (10,000 by default, in 100
# folders) copied through the drive folder of tools/jxmount (a VHD image whose volume the system's
# FAT driver, jxfat, shows over the raw device file), and through jxfat run alone over the plain
# volume file. Each run starts from a fresh copy of the same empty volume; the time includes the
# unmount, which writes everything the driver and the device file still hold (no machine-wide
# sync, which would time the other work on the machine too).
#   bench/fat_small_files.sh [build dir] [count]
# Goal: the drive folder within twice the time of jxfat alone.
set -euo pipefail
build=${1:-build}
count=${2:-10000}
dist=$(cd "$build/dist" && pwd)
jxmount=$dist/tools/jxmount
for tool in mkfs.vfat qemu-img sfdisk fsck.fat; do
  command -v $tool >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)"; exit 1; }
done
root=$(cd "$(dirname "$0")/.." && pwd)
# In memory where there is room, so that neither side times the disk beneath: the drive's image
# and the plain volume file are alike files of $work.
work=$(mktemp -d -p "$([ -w /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")")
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

# The files: 100 folders of count/100 files of 4 KiB.
python3 - "$work/files" "$count" <<'PY'
import os, sys
top, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = f"{top}/d{i % 100}"
    os.makedirs(folder, exist_ok=True)
    with open(f"{folder}/f{i}.bin", "wb") as f:
        f.write(os.urandom(4096))
PY
truncate -s 400M "$work/part.raw"
mkfs.vfat -F 32 "$work/part.raw" >/dev/null
truncate -s 401M "$work/disk.raw"
printf 'label: dos\nstart=2048, type=c\n' | sfdisk -q --no-reread --no-tell-kernel "$work/disk.raw"
dd if="$work/part.raw" of="$work/disk.raw" bs=1M seek=1 conv=notrunc status=none
qemu-img convert -f raw -O vpc "$work/disk.raw" "$work/empty.vhd"
rm "$work/disk.raw"
cp "$work/part.raw" "$work/empty.raw"

copy_in() { cp -r "$work/files/." "$1/"; }
# The partition of a VHD back as a raw file, checked by fsck.fat.
check_vhd() {
  qemu-img convert -O raw "$1" "$work/check.raw"
  dd if="$work/check.raw" of="$work/check.part" bs=1M skip=1 status=none
  fsck.fat -n "$work/check.part" >/dev/null || echo "fsck.fat found faults in the drive's volume" >&2
  rm -f "$work/check.raw" "$work/check.part"
}

through_drive() {
  cp "$work/empty.vhd" "$work/disk.vhd"
  start_jxmount "$work/disk.vhd" --letter F
  local t0 t1
  t0=$(now); copy_in "$jx_dir"; stop_jxmount; t1=$(now)
  check_vhd "$work/disk.vhd"
  calc "$t1 - $t0"
}

alone() {
  cp "$work/empty.raw" "$work/part.raw"
  "$dist/jxfat" "$work/part.raw" "$work/mnt" >/dev/null 2>&1 &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do grep -q " $work/mnt fuse" /proc/self/mounts && break; sleep 0.1; done
  local t0 t1
  t0=$(now); copy_in "$work/mnt"; fusermount3 -u "$work/mnt"; wait "$pid" || true; t1=$(now)
  fsck.fat -n "$work/part.raw" >/dev/null || echo "fsck.fat found faults in the volume" >&2
  calc "$t1 - $t0"
}

echo "$count files of 4 KiB, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
best_drive=; best_alone=
for round in 1 2 3; do
  d=$(through_drive); a=$(alone)
  printf 'round %d: drive folder %7.2f s, jxfat alone %7.2f s\n' "$round" "$d" "$a"
  if [ -z "$best_drive" ] || [ "$(calc "int($d < $best_drive)")" = 1 ]; then best_drive=$d; fi
  if [ -z "$best_alone" ] || [ "$(calc "int($a < $best_alone)")" = 1 ]; then best_alone=$a; fi
done
printf '%-28s %7.2f s\n' "drive folder (jxfat)" "$best_drive" "jxfat alone over the file" "$best_alone"
printf '%-28s %7.2f\n' "ratio" "$(calc "$best_drive / $best_alone")"

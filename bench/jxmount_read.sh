#!/bin/bash
# Reads of a mounted VHD partition through tools/jxmount's raw device file, against the same
# image served by qemu-nbd + nbdfuse (when installed) and the converted raw partition read
# directly (the floor). Sequential 1 MiB and random 4 KiB reads with O_DIRECT (dd).
#   bench/jxmount_read.sh [build dir] [size MiB, default 1024]
set -euo pipefail
build=${1:-build}
size_mib=${2:-1024}
dist=$(cd "$build/dist" && pwd)
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${nbdmnt:-}" ] && fusermount3 -u "$nbdmnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

disk_mib=$((size_mib + 1))
truncate -s ${disk_mib}M "$work/disk.raw"
printf 'label: dos\nstart=2048, type=7\n' | sfdisk -q --no-reread --no-tell-kernel "$work/disk.raw"
dd if=/dev/urandom of="$work/disk.raw" bs=1M seek=1 count=$size_mib conv=notrunc status=none
qemu-img convert -f raw -O vpc "$work/disk.raw" "$work/disk.vhd"
dd if="$work/disk.raw" of="$work/part.raw" bs=1M skip=1 count=$size_mib status=none
sync

"$dist/tools/jxmount" "$work/disk.vhd" --letter M --read-only > "$work/out.txt" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/out.txt" ] && break; sleep 0.1; done
jxraw=$(awk '{print $4}' "$work/out.txt")
[ -n "$jxraw" ] || { echo "jxmount did not mount"; exit 1; }

nbdraw=
if command -v nbdfuse >/dev/null && command -v qemu-nbd >/dev/null; then
  nbdmnt=$work/nbd
  mkdir -p "$nbdmnt"
  nbdfuse "$nbdmnt" --command qemu-nbd -f vpc --offset=1048576 "$work/disk.vhd" &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$nbdmnt/nbd" ] && break; sleep 0.1; done
  nbdraw=$nbdmnt/nbd
fi

seq_read() {  # MB/s of one sequential pass in 1 MiB blocks
  local start end
  start=$(date +%s.%N)
  dd if="$1" of=/dev/null bs=1M count=$size_mib iflag=direct status=none 2>/dev/null ||
    dd if="$1" of=/dev/null bs=1M count=$size_mib status=none
  end=$(date +%s.%N)
  echo "$size_mib / ($end - $start)" | bc -l
}
rand_read() {  # 4 KiB reads per second, 2000 random offsets
  python3 - "$1" <<'PY'
import mmap, os, random, sys, time
path = sys.argv[1]
size = os.path.getsize(path)
try:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
except OSError:
    fd = os.open(path, os.O_RDONLY)
buf = mmap.mmap(-1, 4096)
random.seed(1)
offsets = [random.randrange(size // 4096) * 4096 for _ in range(2000)]
start = time.time()
for o in offsets:
    os.preadv(fd, [buf], o)
print(2000 / (time.time() - start))
PY
}

printf '%-22s %12s %14s\n' source "seq MB/s" "rand 4k IOPS"
floor_seq=$(seq_read "$work/part.raw"); floor_rand=$(rand_read "$work/part.raw")
jx_seq=$(seq_read "$jxraw"); jx_rand=$(rand_read "$jxraw")
printf '%-22s %12.1f %14.0f\n' "raw file (floor)" "$floor_seq" "$floor_rand"
printf '%-22s %12.1f %14.0f\n' "jxmount" "$jx_seq" "$jx_rand"
if [ -n "$nbdraw" ]; then
  nbd_seq=$(seq_read "$nbdraw"); nbd_rand=$(rand_read "$nbdraw")
  printf '%-22s %12.1f %14.0f\n' "qemu-nbd + nbdfuse" "$nbd_seq" "$nbd_rand"
  printf 'jxmount / nbdfuse: seq %.2f, rand %.2f\n' "$(echo "$jx_seq / $nbd_seq" | bc -l)" "$(echo "$jx_rand / $nbd_rand" | bc -l)"
else
  echo "qemu-nbd + nbdfuse: nbdfuse is not installed (Debian package nbdfuse)"
fi
printf 'jxmount / floor: seq %.2f, rand %.2f\n' "$(echo "$jx_seq / $floor_seq" | bc -l)" "$(echo "$jx_rand / $floor_rand" | bc -l)"

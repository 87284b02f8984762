#!/bin/bash
# Reads of a mounted VHD partition through tools/jxmount's raw device file, against the same
# partition served by qemu-nbd (on a unix socket) + nbdfuse and the converted raw partition read
# directly (the floor). Sequential 1 MiB reads, random 4 KiB reads one at a time, and random 4 KiB
# reads with 4 jobs of 16 in flight each (libaio), all with O_DIRECT, measured by fio.
#   bench/jxmount_read.sh [build dir] [size MiB, default 1024] [seconds per random run, default 10]
set -euo pipefail
build=${1:-build}
size_mib=${2:-1024}
rand_secs=${3:-10}
dist=$(cd "$build/dist" && pwd)
for tool in fio qemu-img qemu-nbd nbdfuse sfdisk; do
  command -v $tool >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)"; exit 1; }
done
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
pids=()
cleanup() {
  [ -n "${nbdmnt:-}" ] && fusermount3 -u "$nbdmnt" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

disk_mib=$((size_mib + 1))
truncate -s ${disk_mib}M "$work/disk.raw"
printf 'label: dos\nstart=2048, type=7\n' | sfdisk -q --no-reread --no-tell-kernel "$work/disk.raw"
dd if=/dev/urandom of="$work/disk.raw" bs=1M seek=1 count=$size_mib conv=notrunc status=none
qemu-img convert -f raw -O vpc "$work/disk.raw" "$work/disk.vhd"
dd if="$work/disk.raw" of="$work/part.raw" bs=1M skip=1 count=$size_mib status=none
rm "$work/disk.raw"
sync

"$dist/tools/jxmount" "$work/disk.vhd" --letter M --read-only > "$work/out.txt" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/out.txt" ] && break; sleep 0.1; done
jxraw=$(awk '{print $4}' "$work/out.txt")
[ -n "$jxraw" ] || { echo "jxmount did not mount"; exit 1; }

qemu-nbd -k "$work/nbd.sock" -f vpc -o 1048576 -r -t "$work/disk.vhd" &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/nbd.sock" ] && break; sleep 0.1; done
nbdmnt=$work/nbd
mkdir -p "$nbdmnt"
nbdfuse -r "$nbdmnt/disk" --unix "$work/nbd.sock" &
pids+=($!)
for _ in $(seq 100); do [ -e "$nbdmnt/disk" ] && break; sleep 0.1; done
nbdraw=$nbdmnt/disk

# fio's JSON: read bandwidth in MB/s and IOPS, summed over the jobs.
run_fio() {  # file rw bs [extra...]
  local file=$1 rw=$2 bs=$3
  shift 3
  fio --name=bench --filename="$file" --readonly --rw="$rw" --bs="$bs" --direct=1 \
    --size=${size_mib}M --output-format=json --group_reporting "$@" 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["jobs"][0]["read"]; print(r["bw_bytes"]/1e6, r["iops"])'
}
seq_read() { run_fio "$1" read 1M --ioengine=psync --loops=1 | awk '{print $1}'; }
rand_read() {
  run_fio "$1" randread 4k --ioengine=psync --time_based --runtime=$rand_secs --randrepeat=1 | awk '{print $2}'
}
# Several transfers in flight at once: 4 jobs with 16 asynchronous reads each.
rand_parallel() {
  run_fio "$1" randread 4k --ioengine=libaio --iodepth=16 --numjobs=4 --time_based --runtime=$rand_secs \
    --randrepeat=1 | awk '{print $2}'
}
ratio() { echo "$1 / $2" | bc -l; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"
printf '%-22s %12s %14s %16s\n' source "seq MB/s" "rand 4k QD1" "rand 4k 4x16"
floor_seq=$(seq_read "$work/part.raw"); floor_rand=$(rand_read "$work/part.raw")
floor_par=$(rand_parallel "$work/part.raw")
printf '%-22s %12.1f %14.0f %16.0f\n' "raw file (floor)" "$floor_seq" "$floor_rand" "$floor_par"
jx_seq=$(seq_read "$jxraw"); jx_rand=$(rand_read "$jxraw"); jx_par=$(rand_parallel "$jxraw")
printf '%-22s %12.1f %14.0f %16.0f\n' "jxmount" "$jx_seq" "$jx_rand" "$jx_par"
nbd_seq=$(seq_read "$nbdraw"); nbd_rand=$(rand_read "$nbdraw"); nbd_par=$(rand_parallel "$nbdraw")
printf '%-22s %12.1f %14.0f %16.0f\n' "qemu-nbd + nbdfuse" "$nbd_seq" "$nbd_rand" "$nbd_par"
printf 'jxmount / nbdfuse: seq %.2f, rand QD1 %.2f, rand 4x16 %.2f\n' "$(ratio "$jx_seq" "$nbd_seq")" \
  "$(ratio "$jx_rand" "$nbd_rand")" "$(ratio "$jx_par" "$nbd_par")"
printf 'jxmount / floor:   seq %.2f, rand QD1 %.2f, rand 4x16 %.2f\n' "$(ratio "$jx_seq" "$floor_seq")" \
  "$(ratio "$jx_rand" "$floor_rand")" "$(ratio "$jx_par" "$floor_par")"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

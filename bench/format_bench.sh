#!/bin/bash
# Time to make an empty FAT32 or NTFS volume of 1 and 32 GiB: a new QVT image through
# tools/jxmount --create-qvt (a sparse image), and a RAM disk (start until "mounted"), against
# mkfs.fat -F 32 and mkntfs -Q -F on sparse files of the same sizes. Best of three runs each;
# the ratio is ours / the outside tool's (goal: at most 1.0).
#   bench/format_bench.sh [build dir]
set -euo pipefail
build=${1:-build}
dist=$(cd "$build/dist" && pwd)
for tool in mkfs.fat mkntfs python3; do
  command -v $tool >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)"; exit 1; }
done
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run HOME=$work/home TMPDIR=$work/tmp
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR"
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
best() {  # command...: the best of three wall times in seconds
  local b=
  for _ in 1 2 3; do
    local t0 t1
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    b=$(python3 -c "t=$t1-$t0; b='$b'; print(t if not b else min(t, float(b)))")
  done
  echo "$b"
}
qvt() { rm -f "$work/v.qvt"; "$dist/tools/jxmount" --create-qvt "$work/v.qvt" "$1"; }
mkfat() { rm -f "$work/v.img"; truncate -s "$1" "$work/v.img"; mkfs.fat -F 32 "$work/v.img"; }
mkntfs_() { rm -f "$work/v.img"; truncate -s "$1" "$work/v.img"; mkntfs -Q -F "$work/v.img"; }
ramdisk() {  # until the mount line, then unmount
  "$dist/tools/jxmount" --ramdisk "$1" --letter R > "$work/out.txt" &
  pid=$!
  for _ in $(seq 600); do [ -s "$work/out.txt" ] && break; sleep 0.01; done
  kill -TERM $pid; wait $pid || true; pid=
  rm -f "$work/out.txt"
}

printf '%-10s %-5s %10s %10s %10s %8s %8s\n' fs size qvt_s ramdisk_s outside_s qvt_x ram_x
for fs in fat32 ntfs; do
  for size in 1G 32G; do
    q=$(best qvt "$size:$fs")
    r=$(best ramdisk "$size:$fs")
    if [ $fs = fat32 ]; then o=$(best mkfat "$size"); else o=$(best mkntfs_ "$size"); fi
    python3 -c "print('%-10s %-5s %10.3f %10.3f %10.3f %8.2f %8.2f' % ('$fs', '$size', $q, $r, $o, $q/$o, $r/$o))"
  done
done

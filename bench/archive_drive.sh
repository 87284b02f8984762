#!/usr/bin/env bash
# Archive drives through jxmount against bsdtar and the FUSE archive readers fuse-zip and
# archivemount: a 200 MB deflated file in a ZIP read sequentially, 2,000 random 4 KiB reads at
# seeded offsets (p50, p99), `ls -lR` of a 20,000-entry ZIP, and jxmount's peak memory during the
# sequential read. Not a test: run it by hand.
#   bench/archive_drive.sh [build-dir]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jxmount=$build/dist/tools/jxmount
[ -x "$jxmount" ] || { echo "jxmount not built: $jxmount" >&2; exit 2; }
for tool in bsdtar zip python3 fuse-zip archivemount fusermount3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/archive-drive-bench-XXXXXX")
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" "$work/fz" "$work/am" "$work/fz2" "$work/am2"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for m in "$work/fz" "$work/am" "$work/fz2" "$work/am2"; do fusermount3 -uz "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/jxmount_lib.sh"
make_bench_archives

random_reads() {  # file -> "p50 p99" in ms
  python3 - "$1" <<'PY'
import os, random, sys, time
path = sys.argv[1]
size = os.path.getsize(path)
fd = os.open(path, os.O_RDONLY)
os.pread(fd, 4096, 0)  # index built, first block decoded
random.seed(7)
times = []
for _ in range(2000):
    off = random.randrange(0, size - 4096)
    t0 = time.perf_counter()
    assert len(os.pread(fd, 4096, off)) == 4096
    times.append((time.perf_counter() - t0) * 1000)
times.sort()
print(f"{times[1000]:.3f} {times[1979]:.3f}")
PY
}

echo "== sequential read of a 200 MB deflated file"
bt=$(best_of_3 bsdtar bash -c "bsdtar -xOf '$work/text.zip' > /dev/null")
start_jxmount "$work/text.zip" --read-only; jxdir=$jx_dir
peak=0
( while kill -0 "$jx_pid" 2>/dev/null; do
    awk '/VmHWM/ {print $2}' /proc/$jx_pid/status 2>/dev/null > "$work/hwm" || true; sleep 0.2; done ) &
watcher=$!
jx=$(best_of_3 jxmount cat "$jxdir/text.txt")
jxr=$(random_reads "$jxdir/text.txt")
stop_jxmount
kill "$watcher" 2>/dev/null || true
peak=$(cat "$work/hwm" 2>/dev/null || echo 0)
fuse-zip -r "$work/text.zip" "$work/fz"
fz=$(best_of_3 fuse-zip cat "$work/fz/text.txt")
fzr=$(random_reads "$work/fz/text.txt")
fusermount3 -u "$work/fz"
archivemount -o readonly "$work/text.zip" "$work/am"
am=$(best_of_3 archivemount cat "$work/am/text.txt")
amr=$(random_reads "$work/am/text.txt")
fusermount3 -u "$work/am"

echo "== ls -lR of a 20,000-entry ZIP"
start_jxmount "$work/many.zip" --read-only; jxdir=$jx_dir
jl=$(best_of_3 jxmount ls -lR "$jxdir")
stop_jxmount
fuse-zip -r "$work/many.zip" "$work/fz2"
fl=$(best_of_3 fuse-zip ls -lR "$work/fz2")
fusermount3 -u "$work/fz2"
archivemount -o readonly "$work/many.zip" "$work/am2"
al=$(best_of_3 archivemount ls -lR "$work/am2")
fusermount3 -u "$work/am2"

echo
echo "sequential: jxmount $jx s, bsdtar -xOf $bt s (ratio $(calc "round($jx / $bt, 2)"), goal <= 1.2);" \
     "fuse-zip $fz s, archivemount $am s"
echo "random 4 KiB reads (p50 p99 ms): jxmount $jxr, fuse-zip $fzr, archivemount $amr (goal p99 < 10)"
echo "ls -lR 20,000 entries: jxmount $jl s, fuse-zip $fl s, archivemount $al s"
echo "jxmount peak RSS during the read: $((peak / 1024)) MiB"

#!/usr/bin/env bash
# Archive drives through jxmount against bsdtar, 7z and the FUSE archive readers fuse-zip and
# archivemount, each on a fresh mount with the page cache dropped before every timed run:
# - a 200 MB text file deflated in a ZIP read sequentially (bsdtar -xOf, fuse-zip, archivemount
#   capped at $CAP seconds);
# - the same file in a Quz archive read through a mount, against `7z x -so` of a 7z of it
#   (LZMA, 1 MiB dictionary);
# - 2,000 random 4 KiB reads at seeded offsets (p50, p99): of the ZIP item before any index
#   exists (cold) and through the index a first read left (indexed), against fuse-zip; of the
#   Quz item;
# - the first 4 KiB read at the item's middle on a new mount of the indexed ZIP;
# - `ls -lR` of a 20,000-entry ZIP;
# - the peak memory of each server.
# Prints the load average with the figures: on a loaded machine they are noisy. Not a test: run it
# by hand (as root, to drop caches).
#   bench/archive_drive.sh [build-dir]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jxmount=$build/dist/tools/jxmount
jx7z=$build/dist/tools/jx7z
CAP=${CAP:-150}
[ -x "$jxmount" ] || { echo "jxmount not built: $jxmount" >&2; exit 2; }
for tool in bsdtar zip 7z python3 fuse-zip archivemount fusermount3 timeout; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/archive-drive-bench-XXXXXX")
export XDG_RUNTIME_DIR=$work/run
export QUORVEL3_INDEXPATH=$work/index
mkdir -p "$XDG_RUNTIME_DIR" "$work/fz" "$work/am"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for m in "$work/fz" "$work/am"; do fusermount3 -uz "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/jxmount_lib.sh"
make_bench_archives
python3 "$root/bench/text_corpus.py" "$work/text.txt"
(cd "$work" && "$jx7z" --module a -tquz text.quz text.txt -mmt=8 >/dev/null &&
  7z a -bd -m0=LZMA:d=1m text.7z text.txt >/dev/null && rm text.txt)

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }

# The peak resident memory of a process, followed until it ends: watch PID FILE.
watch_peak() {
  ( while kill -0 "$1" 2>/dev/null; do
      awk '/VmHWM/ {print $2}' /proc/$1/status 2>/dev/null > "$2.tmp" && mv "$2.tmp" "$2" || true; sleep 0.2; done ) &
}
peak_mib() { awk '{kb = $1} END {print int(kb / 1024)}' "$1" 2>/dev/null || echo 0; }

# A FUSE reader in the foreground (so its pid is known) at a folder: fuse_start TOOL ARCHIVE DIR OPTS...
fuse_start() {
  local tool=$1 archive=$2 dir=$3; shift 3
  "$tool" -f "$@" "$archive" "$dir" 2>/dev/null &
  fuse_pid=$!
  pids+=("$fuse_pid")
  for _ in $(seq 100); do mountpoint -q "$dir" && return 0; sleep 0.1; done
  echo "$tool did not mount" >&2; exit 1
}
fuse_stop() { fusermount3 -u "$1"; wait "$fuse_pid" 2>/dev/null || true; }

random_reads() {  # file -> "p50 p99" in ms, from the first read on
  python3 - "$1" <<'PY'
import os, random, sys, time
path = sys.argv[1]
size = os.path.getsize(path)
fd = os.open(path, os.O_RDONLY)
random.seed(7)
times = []
for _ in range(2000):
    off = random.randrange(0, size - 4096)
    t0 = time.perf_counter()
    assert len(os.pread(fd, 4096, off)) == 4096
    times.append((time.perf_counter() - t0) * 1000)
times.sort()
print(f"{times[1000]:.2f}/{times[1979]:.2f}")
PY
}

first_read() {  # file -> ms of one 4 KiB read at its middle
  python3 - "$1" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
t0 = time.perf_counter()
os.pread(fd, 4096, os.path.getsize(sys.argv[1]) // 2)
print(f"{(time.perf_counter() - t0) * 1000:.1f}")
PY
}

# Fresh jxmount of an archive, its folder in $jx_dir and its peak memory followed in FILE.
jx_fresh() {
  start_jxmount "$1" --read-only
  watch_peak "$jx_pid" "$2"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)

echo "== ZIP: sequential read of a 200 MB deflated file"
bt=$(best_of_3 bsdtar bash -c "bsdtar -xOf '$work/text.zip' > /dev/null")
# Cold random reads first: no index yet.
jx_fresh "$work/text.zip" "$work/jx.hwm"
drop_caches
jx_cold=$(random_reads "$jx_dir/text.txt")
stop_jxmount
jx_fresh "$work/text.zip" "$work/jx.hwm2"
jx=$(best_of_3 jxmount cat "$jx_dir/text.txt")
stop_jxmount
jx_fresh "$work/text.zip" "$work/jx.hwm3"
drop_caches
jx_remount=$(first_read "$jx_dir/text.txt")
jx_indexed=$(random_reads "$jx_dir/text.txt")
stop_jxmount
jx_peak=$(printf '%s\n' "$(peak_mib "$work/jx.hwm")" "$(peak_mib "$work/jx.hwm2")" "$(peak_mib "$work/jx.hwm3")" | sort -n | tail -1)

fuse_start fuse-zip "$work/text.zip" "$work/fz" -r
watch_peak "$fuse_pid" "$work/fz.hwm"
fz=$(best_of_3 fuse-zip cat "$work/fz/text.txt")
fuse_stop "$work/fz"
fuse_start fuse-zip "$work/text.zip" "$work/fz" -r
drop_caches
fz_cold=$(random_reads "$work/fz/text.txt")
fuse_stop "$work/fz"

fuse_start archivemount "$work/text.zip" "$work/am" -o readonly
watch_peak "$fuse_pid" "$work/am.hwm"
drop_caches
t0=$(now)
if timeout "$CAP" cat "$work/am/text.txt" > /dev/null; then am=$(calc "round($(now) - $t0, 3)"); else am=">$CAP"; fi
fuse_stop "$work/am"

echo "== Quz: sequential read of the same file"
qz7=$(best_of_3 "7z x -so" bash -c "7z x -so '$work/text.7z' > /dev/null")
jx_fresh "$work/text.quz" "$work/jq.hwm"
jq=$(best_of_3 "jxmount (Quz)" cat "$jx_dir/text.txt")
stop_jxmount
jx_fresh "$work/text.quz" "$work/jq.hwm2"
drop_caches
jq_random=$(random_reads "$jx_dir/text.txt")
stop_jxmount

echo "== ls -lR of a 20,000-entry ZIP"
jx_fresh "$work/many.zip" "$work/jl.hwm"
jl=$(best_of_3 jxmount ls -lR "$jx_dir")
stop_jxmount
fuse_start fuse-zip "$work/many.zip" "$work/fz" -r
fl=$(best_of_3 fuse-zip ls -lR "$work/fz")
fuse_stop "$work/fz"
fuse_start archivemount "$work/many.zip" "$work/am" -o readonly
al=$(best_of_3 archivemount ls -lR "$work/am")
fuse_stop "$work/am"

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
ratio() { calc "round($1 / $2, 2)"; }
echo
echo "load average: $load_before at the start, $load_after at the end"
echo "ZIP sequential: jxmount $jx s, bsdtar -xOf $bt s (ratio $(ratio "$jx" "$bt"), goal <= 1.2);" \
     "fuse-zip $fz s, archivemount $am s"
echo "Quz sequential: jxmount $jq s, 7z x -so $qz7 s ($(ratio "$qz7" "$jq")x faster, goal >= 3)"
echo "random 4 KiB reads p50/p99 ms (goal p99 < 10): ZIP cold $jx_cold, indexed $jx_indexed;" \
     "fuse-zip $fz_cold; Quz $jq_random"
echo "new mount of the indexed ZIP, first read: $jx_remount ms (goal < 50)"
echo "ls -lR 20,000 entries: jxmount $jl s, fuse-zip $fl s (ratio $(ratio "$jl" "$fl"), goal <= 1.2)," \
     "archivemount $al s"
echo "peak RSS MiB (goal < 64): jxmount ZIP $jx_peak, Quz $(peak_mib "$work/jq.hwm"), listing $(peak_mib "$work/jl.hwm");" \
     "fuse-zip $(peak_mib "$work/fz.hwm"), archivemount $(peak_mib "$work/am.hwm")"

#!/bin/bash
# Sequential 1 MiB reads (O_DIRECT, fio) of an ISO of mixed data and of its ISZ (zlib, 64 KiB
# chunks) through tools/jxmount's raw file: the ISO against reading the file directly, the ISZ
# against squashfuse serving the ISO from a gzip squashfs of 64 KiB blocks and against gzip -dc.
# Caches are dropped before each run where that is allowed (root).
#   bench/optical_read.sh [build dir] [size MiB, default 1024]
set -euo pipefail
build=${1:-build}
size_mib=${2:-1024}
dist=$(cd "$build/dist" && pwd)
fixtures=$(cd "$(dirname "$0")/../modules/optical/tests" && pwd)/optical_fixtures.py
for tool in fio genisoimage gzip; do
  command -v $tool >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)"; exit 1; }
done
squash=1
command -v mksquashfs >/dev/null && command -v squashfuse >/dev/null || squash=0
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run HOME=$work/home
mkdir -p "$XDG_RUNTIME_DIR" "$HOME"
pids=()
cleanup() {
  [ -n "${sqmnt:-}" ] && fusermount -u "$sqmnt" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
drop() { [ "$(id -u)" = 0 ] && sync && echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }

# Mixed data: a third random, a third text-like, a third zeros.
mkdir -p "$work/tree"
part=$((size_mib / 3))
head -c ${part}M /dev/urandom > "$work/tree/random.bin"
{ yes 'the quick brown fox jumps over the lazy dog 0123456789' || true; } | head -c ${part}M > "$work/tree/text.txt"
head -c ${part}M /dev/zero > "$work/tree/zeros.bin"
genisoimage -quiet -J -R -o "$work/disc.iso" "$work/tree"
rm -rf "$work/tree"
python3 "$fixtures" isz "$work/disc.iso" "$work/disc.isz" 65536 zlib
gzip -c "$work/disc.iso" > "$work/disc.iso.gz"
if [ $squash = 1 ]; then
  mkdir -p "$work/sq" && ln "$work/disc.iso" "$work/sq/disc.iso"
  mksquashfs "$work/sq" "$work/disc.sqfs" -comp gzip -b 65536 -noappend -quiet >/dev/null
  sqmnt=$work/sqmnt && mkdir -p "$sqmnt" && squashfuse "$work/disc.sqfs" "$sqmnt"
fi
sync

seconds() {  # file -> seconds of one sequential read
  drop
  fio --name=bench --filename="$1" --readonly --rw=read --bs=1M --direct=1 --ioengine=psync \
    --output-format=json 2>/dev/null |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["jobs"][0]["read"]; print(r["runtime"]/1000)'
}
# One jxmount at a time: serve the image, then read its raw file and the comparison file in
# turn, cold, five times: the virtual disk beneath a test machine swings by a third from one
# run to the next, so each side's best run is compared (and its median printed beside it).
rounds=5
best_and_median() { python3 -c "import statistics,sys; v=[float(x) for x in sys.argv[1:]]; print(min(v), statistics.median(v))" "$@"; }
through_jxmount() {  # image comparison-file -> "jx-best jx-median file-best file-median"
  "$dist/tools/jxmount" "$1" --read-only > "$work/out.txt" &
  local pid=$!
  pids+=($pid)
  for _ in $(seq 300); do [ -s "$work/out.txt" ] && break; sleep 0.1; done
  local raw
  raw=$(awk '{print $4}' "$work/out.txt")
  [ -n "$raw" ] || { echo "jxmount did not mount $1" >&2; exit 1; }
  local jx=() other=()
  for _ in $(seq $rounds); do
    jx+=("$(seconds "$raw")")
    [ -n "$2" ] && other+=("$(seconds "$2")")
  done
  kill -TERM $pid
  wait $pid || true
  : > "$work/out.txt"
  echo "$(best_and_median "${jx[@]}") $([ -n "$2" ] && best_and_median "${other[@]}")"
}
read -r t_iso m_iso t_file m_file <<< "$(through_jxmount "$work/disc.iso" "$work/disc.iso")"
if [ $squash = 1 ]; then
  read -r t_isz m_isz t_sq m_sq <<< "$(through_jxmount "$work/disc.isz" "$sqmnt/disc.iso")"
else
  read -r t_isz m_isz <<< "$(through_jxmount "$work/disc.isz" "")"
fi
drop
TIMEFORMAT=%R
t_gzip=$( { time gzip -dc "$work/disc.iso.gz" > /dev/null; } 2>&1 )
echo "ISO $size_mib MiB (best of $rounds, median): file ${t_file}s ($m_file), jxmount ${t_iso}s ($m_iso):" \
  "ratio $(python3 -c "print(round($t_iso/$t_file,2))") (goal <= 1.15)"
if [ $squash = 1 ]; then
  echo "ISZ (best of $rounds, median): jxmount ${t_isz}s ($m_isz), squashfuse ${t_sq}s ($m_sq):" \
    "ratio $(python3 -c "print(round($t_isz/$t_sq,2))") (goal <= 1.25)"
else
  echo "ISZ: jxmount ${t_isz}s (squashfuse or mksquashfs missing: no comparison)"
fi
echo "ISZ against gzip -dc ${t_gzip}s: ratio $(python3 -c "print(round($t_isz/max($t_gzip,0.001),2))")"

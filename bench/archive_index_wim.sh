#!/usr/bin/env bash
# Random reads of a big WIM item through the archive module's mount-mode reads (`jx7z cat
# --kind wim`, which opens the image with the "IndexWim" handler) against the same reads on a
# wimmount of the image: a 200 MB text file captured with LZX (32 KiB chunks).
#   random: seeded 4 KiB reads (p50, p99) and peak RSS of each
#   sequential: cat of the whole item against wimlib-imagex extract --to-stdout
# Not a test: run it by hand.    bench/archive_index_wim.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jx7z=$build/dist/tools/jx7z
[ -x "$jx7z" ] || { echo "jx7z not built: $jx7z" >&2; exit 2; }
for tool in wimlib-imagex python3 /usr/bin/time; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/archive-index-wim-XXXXXX")
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && { wimunmount "$mnt" 2>/dev/null || fusermount -u "$mnt" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/src" "$mnt"
python3 "$root/bench/text_corpus.py" "$work/src/text.txt"
size=$(stat -c %s "$work/src/text.txt")
wimlib-imagex capture "$work/src" "$work/text.wim" --compress=lzx >/dev/null
echo "item $size bytes, image $(stat -c %s "$work/text.wim") bytes"
rm -r "$work/src"

python3 -c "
import random
random.seed(7)
for _ in range(2000): print(random.randrange(0, $size - 4096), 4096)" > "$work/ranges"

calc() { python3 -c "print($1)"; }
rss() { echo "peak RSS $(calc "round($(cat "$work/rss") / 1024, 1)") MiB"; }
percentiles() {  # label, file of "OFFSET LENGTH READ MICROSECONDS" lines
  python3 - "$1" "$2" <<'PY'
import sys
us = sorted(int(l.split()[3]) for l in open(sys.argv[2]) if len(l.split()) == 4)
p = lambda q: us[min(len(us) - 1, int(q * len(us)))] / 1000
print(f"{sys.argv[1]:<24} p50 {p(0.5):8.3f} ms   p99 {p(0.99):8.3f} ms   ({len(us)} reads)")
PY
}
pread() {  # file, ranges: the same reads with os.pread
  python3 - "$1" "$2" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
for line in open(sys.argv[2]):
    off, n = map(int, line.split())
    t0 = time.perf_counter(); got = len(os.pread(fd, n, off)); t1 = time.perf_counter()
    print(off, n, got, int((t1 - t0) * 1e6))
PY
}

echo "== random 4 KiB reads"
/usr/bin/time -f %M -o "$work/rss" "$jx7z" cat "$work/text.wim" text.txt --kind wim --ranges "$work/ranges" --times \
  >/dev/null 2>"$work/ours.times"
percentiles "jx7z cat (IndexWim)" "$work/ours.times"
echo "  $(rss)"
if command -v wimmount >/dev/null; then
  wimmount "$work/text.wim" 1 "$mnt"
  pread "$mnt/text.txt" "$work/ranges" > "$work/wm.times"
  percentiles "wimmount pread" "$work/wm.times"
  wimunmount "$mnt" >/dev/null
else
  echo "wimmount missing: no mount comparison"
fi

echo "== sequential"
t0=$(date +%s.%N)
/usr/bin/time -f %M -o "$work/rss" "$jx7z" cat "$work/text.wim" text.txt --kind wim >/dev/null
t1=$(date +%s.%N)
printf '%-24s %8.3f s   %s\n' "jx7z cat (IndexWim)" "$(calc "$t1 - $t0")" "$(rss)"
t0=$(date +%s.%N)
/usr/bin/time -f %M -o "$work/rss" wimlib-imagex extract "$work/text.wim" 1 /text.txt --to-stdout >/dev/null
t1=$(date +%s.%N)
printf '%-24s %8.3f s   %s\n' "wimlib-imagex extract" "$(calc "$t1 - $t0")" "$(rss)"
echo "goals: random 4 KiB p99 under 10 ms; RSS under 64 MiB"

#!/usr/bin/env bash
# Reads of an archive item through JXModule's archive module (`jx7z cat`, reading as a mount
# does) against outside tools: a 200 MB text file as a ZIP item (zip -6) and a Quz item (-mx=5).
#   sequential: cat of the whole item against bsdtar -xOf (ZIP) and 7z x -so of an LZMA d=1m 7z (Quz)
#   random: seeded 4 KiB reads (cat --ranges --times: p50, p99) against os.pread on a fuse-zip -r mount
#   peak RSS of each
# Not a test: run it by hand.    bench/archive_read.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jx7z=$build/dist/tools/jx7z
[ -x "$jx7z" ] || { echo "jx7z not built: $jx7z" >&2; exit 2; }
for tool in 7z bsdtar zip python3 /usr/bin/time; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/archive-read-bench-XXXXXX")
mnt=$work/mnt
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && { fusermount -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/text.txt" <<'PY'
import random, sys
random.seed(1)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(2, 10))) for _ in range(5000)]
target = 200 * 1000 * 1000
with open(sys.argv[1], 'w') as f:
    n = 0
    while n < target:
        line = ' '.join(random.choice(words) for _ in range(12)) + '\n'
        f.write(line)
        n += len(line)
PY
size=$(stat -c %s "$work/text.txt")
(cd "$work" && zip -q -6 text.zip text.txt)
"$jx7z" a -tquz "$work/text.quz" "$work/text.txt" -mx=5 >/dev/null
(cd "$work" && 7z a -bd -m0=LZMA:d=1m text.7z text.txt >/dev/null)
rm "$work/text.txt"

# Seeded random 4 KiB ranges: many for Quz, few for ZIP (each decodes from the item start).
ranges() { python3 -c "
import random
random.seed($2)
for _ in range($1): print(random.randrange(0, $size - 4096), 4096)"; }
ranges 400 7 > "$work/quz.ranges"
ranges 30 7 > "$work/zip.ranges"

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
# label, command...: best of three wall times (seconds) and the peak RSS (MiB) of the last run.
run() {
  local label=$1; shift
  local best= rss=
  for _ in 1 2 3; do
    local t0 t1 t
    t0=$(now); /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null; t1=$(now)
    t=$(calc "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc "int($t < $best)")" = 1 ]; then best=$t; fi
  done
  rss=$(calc "round($(cat "$work/rss") / 1024, 1)")
  printf '%-22s %8.3f s   peak RSS %6.1f MiB\n' "$label" "$best" "$rss" >&2
  echo "$best"
}
percentiles() {  # label, file of "OFFSET LENGTH READ MICROSECONDS" lines
  python3 - "$1" "$2" <<'PY'
import sys
us = sorted(int(l.split()[3]) for l in open(sys.argv[2]) if len(l.split()) == 4)
p = lambda q: us[min(len(us) - 1, int(q * len(us)))] / 1000
print(f"{sys.argv[1]:<22} p50 {p(0.5):8.2f} ms   p99 {p(0.99):8.2f} ms   ({len(us)} reads)")
PY
}

echo "== sequential"
zc=$(run "cat ZIP item" bash -c "'$jx7z' cat '$work/text.zip' text.txt")
bt=$(run "bsdtar -xOf" bash -c "bsdtar -xOf '$work/text.zip'")
qc=$(run "cat Quz item" bash -c "'$jx7z' cat '$work/text.quz' text.txt")
sz=$(run "7z x -so (LZMA d=1m)" bash -c "7z x -so '$work/text.7z'")
printf 'ZIP cat / bsdtar = %.2f (goal with the fast index: 1.2)\n' "$(calc "$zc / $bt")"
printf 'Quz cat / 7z     = %.2f (goal: 1.3)\n' "$(calc "$qc / $sz")"

echo "== random 4 KiB reads"
/usr/bin/time -f %M -o "$work/rss" "$jx7z" cat "$work/text.quz" text.txt --ranges "$work/quz.ranges" --times \
  >/dev/null 2>"$work/quz.times"
percentiles "cat Quz" "$work/quz.times"
echo "  peak RSS $(calc "round($(cat "$work/rss") / 1024, 1)") MiB"
/usr/bin/time -f %M -o "$work/rss" "$jx7z" cat "$work/text.zip" text.txt --ranges "$work/zip.ranges" --times \
  >/dev/null 2>"$work/zip.times"
percentiles "cat ZIP" "$work/zip.times"
echo "  peak RSS $(calc "round($(cat "$work/rss") / 1024, 1)") MiB"
if command -v fuse-zip >/dev/null; then
  mkdir -p "$mnt"
  fuse-zip -r "$work/text.zip" "$mnt"
  python3 - "$mnt/text.txt" "$work/zip.ranges" > "$work/fz.times" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
for line in open(sys.argv[2]):
    off, n = map(int, line.split())
    t0 = time.perf_counter(); got = len(os.pread(fd, n, off)); t1 = time.perf_counter()
    print(off, n, got, int((t1 - t0) * 1e6))
PY
  percentiles "fuse-zip -r pread" "$work/fz.times"
  fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
else
  echo "fuse-zip missing: no mount comparison"
fi
echo "goals: Quz p99 under 10 ms; ZIP p99 under 10 ms with the fast index; RSS under 64 MiB"

#!/usr/bin/env bash
# The mounted-archive index: one seeded item (1 GiB by default, about 3:1 with deflate) in a
# ZIP, read as a mount reads it (jx7z --module cat: mount-mode open, fast index, then reads).
#   index: the first sequential pass (cold, no index file yet) builds it; its time and size
#   random: 2,000 seeded 4 KiB reads after indexing (cat --ranges --times: p50, p99)
#   sequential: a tar-like read in 64 KiB steps, against `7z x -so` as the floor
#   peak RSS of each; the same reads on fuse-zip and archivemount mounts (each capped at 120 s)
# Not a test: run it by hand.
#   bench/archive_index.sh [build-dir]        SIZE_MIB=256 bench/archive_index.sh  (a smaller item)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jx7z=$build/dist/tools/jx7z
size_mib=${SIZE_MIB:-1024}
[ -x "$jx7z" ] || { echo "jx7z not built: $jx7z" >&2; exit 2; }
for tool in 7z zip python3 /usr/bin/time timeout; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/archive-index-bench-XXXXXX")
mnt=$work/mnt
export QUORVEL3_INDEXPATH=$work/index
cleanup() {
  mountpoint -q "$mnt" 2>/dev/null && { fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/bench/item_corpus.py" "$work/item.bin" "$size_mib"
size=$(stat -c %s "$work/item.bin")
(cd "$work" && zip -q -6 item.zip item.bin)
packed=$(stat -c %s "$work/item.zip")
rm "$work/item.bin"
python3 -c "print(f'item {$size >> 20} MiB, zip {$packed >> 20} MiB (ratio {$size / $packed:.2f}:1)')"

python3 -c "
import random
random.seed(7)
for _ in range(2000): print(random.randrange(0, $size - 4096), 4096)" > "$work/random.ranges"

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
mib() { calc "round($(cat "$work/rss") / 1024, 1)"; }
# label, command...: wall seconds of one run and its peak RSS.
run() {
  local label=$1; shift
  local t0 t1
  t0=$(now); /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null; t1=$(now)
  printf '%-28s %8.2f s   peak RSS %6.1f MiB\n' "$label" "$(calc "$t1 - $t0")" "$(mib)" >&2
  calc "$t1 - $t0"
}
percentiles() {  # label, file of "OFFSET LENGTH READ MICROSECONDS" lines
  python3 - "$1" "$2" <<'PY'
import sys
us = sorted(int(l.split()[3]) for l in open(sys.argv[2]) if len(l.split()) == 4)
if not us:
    print(f"{sys.argv[1]:<28} no reads"); sys.exit()
p = lambda q: us[min(len(us) - 1, int(q * len(us)))] / 1000
print(f"{sys.argv[1]:<28} p50 {p(0.5):8.2f} ms   p99 {p(0.99):8.2f} ms   ({len(us)} reads)")
PY
}
# pread timings of the ranges on a file of a mount, stopped after 120 s.
mounted_random() {  # label, file
  timeout 120 python3 - "$2" "$work/random.ranges" > "$work/m.times" <<'PY' || true
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
for line in open(sys.argv[2]):
    off, n = map(int, line.split())
    t0 = time.perf_counter(); got = len(os.pread(fd, n, off)); t1 = time.perf_counter()
    print(off, n, got, int((t1 - t0) * 1e6), flush=True)
PY
  percentiles "$1" "$work/m.times"
}

echo "== index: first sequential pass (cold)"
first=$(run "jx7z cat, first pass" "$jx7z" --module cat "$work/item.zip" item.bin --block 65536)
index_size=$(du -cb "$QUORVEL3_INDEXPATH" | tail -1 | cut -f1)
printf 'index size %d bytes = %.2f%% of the item (goal: under 3%%)\n' "$index_size" "$(calc "100 * $index_size / $size")"

echo "== random 4 KiB reads after indexing"
/usr/bin/time -f %M -o "$work/rss" "$jx7z" --module cat "$work/item.zip" item.bin --ranges "$work/random.ranges" --times \
  >/dev/null 2>"$work/ours.times"
percentiles "jx7z cat --ranges" "$work/ours.times"
echo "  peak RSS $(mib) MiB (goal: under 64 MiB)"

echo "== sequential in 64 KiB steps"
ours=$(run "jx7z cat --block 65536" "$jx7z" --module cat "$work/item.zip" item.bin --block 65536)
floor=$(run "7z x -so" bash -c "7z x -so '$work/item.zip'")
printf 'ours / 7z x -so = %.2f (goal: under 1.25)\n' "$(calc "$ours / $floor")"

mkdir -p "$mnt"
for reader in fuse-zip archivemount; do
  command -v $reader >/dev/null || { echo "$reader missing: no comparison"; continue; }
  echo "== $reader"
  if [ $reader = fuse-zip ]; then fuse-zip -r "$work/item.zip" "$mnt"; else archivemount -o readonly "$work/item.zip" "$mnt"; fi
  t0=$(now)
  timeout 120 dd if="$mnt/item.bin" of=/dev/null bs=64k status=none || echo "  (sequential stopped at 120 s)"
  printf '%-28s %8.2f s\n' "$reader sequential" "$(calc "$(now) - $t0")"
  mounted_random "$reader pread" "$mnt/item.bin"
  fusermount -u "$mnt" 2>/dev/null || umount -l "$mnt"
done
echo "WIM (LZX) against wimmount: not measured here until the WIM index handler is in"

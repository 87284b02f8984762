#!/usr/bin/env bash
# First reads through mounted archive drives, with CPU times beside the wall times (other work
# on the machine makes wall times noisy; the CPU a reader spends is steadier):
# - a 100 MB text file deflated in a ZIP read sequentially through a fresh jxmount, against
#   bsdtar -xOf (goal: 1.2x or better);
# - 2,000 seeded random 4 KiB reads of a 256 MiB deflated item through
#   `jx7z --module cat --kind zip --ranges --times` after its index was rebuilt by a first
#   sequential pass: p50, p99 (goal: p99 under 10 ms);
# - the same 100 MB file in a Quz (-mmt=8) read through a fresh jxmount, against `7z x -so` of a
#   7z of it (LZMA, 1 MiB dictionary; goal: 3x faster or more).
# Each figure is the best of RUNS runs, the runs of the readers interleaved. With BEFORE=DIR
# (another build folder) the same figures of that build come beside them in the same run.
# PARTS picks the figures (default "zip random quz"): the random reads take most of the time.
# Not a test: run it by hand.
#   bench/first_read.sh [build-dir]      (default: build)     BEFORE=/other/build bench/first_read.sh
#   PARTS="zip quz" RUNS=9 taskset -c 0-3 bench/first_read.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${RUNS:-5}
parts=" ${PARTS:-zip random quz} "
part() { [[ $parts == *" $1 "* ]]; }
builds=("$build")
[ -n "${BEFORE:-}" ] && builds=("$BEFORE" "$build")
for b in "${builds[@]}"; do
  for t in jxmount jx7z; do [ -x "$b/dist/tools/$t" ] || { echo "$t not built: $b/dist/tools/$t" >&2; exit 2; }; done
done
for tool in bsdtar zip 7z python3 fusermount3 mountpoint /usr/bin/time; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/first-read-bench-XXXXXX")
export XDG_RUNTIME_DIR=$work/run
export QUORVEL3_INDEXPATH=$work/index
unset JEXTOR_DRIVES_ROOT
mkdir -p -m700 "$XDG_RUNTIME_DIR"
mkdir -p "$work/mnt"
pid=
cleanup() {
  [ -n "$pid" ] && { kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  mountpoint -q "$work/mnt" && fusermount3 -uz "$work/mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$root/bench/text_corpus.py" "$work/text.txt" 100000000
(cd "$work" && zip -q -6 text.zip text.txt && 7z a -bd -m0=LZMA:d=1m text.7z text.txt >/dev/null &&
  "${builds[-1]}/dist/tools/jx7z" --module a -tquz text.quz text.txt -mmt=8 >/dev/null && rm text.txt)
if part random; then
  python3 "$root/bench/item_corpus.py" "$work/item.bin" 256
  isize=$(stat -c %s "$work/item.bin")
  (cd "$work" && zip -q -6 item.zip item.bin && rm item.bin)
  python3 -c "
import random
random.seed(7)
for _ in range(2000): print(random.randrange(0, $isize - 4096), 4096)" > "$work/random.ranges"
fi

calc() { python3 -c "print($1)"; }
ticks=$(getconf CLK_TCK)
# Wall and CPU seconds of a command (user and system, its children included): "WALL CPU".
timed() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null
  awk '{print $1, $2 + $3}' "$work/time"
}
# A fresh mount of ARCHIVE by the jxmount of BUILD, ITEM read with cat: "WALL CPU", the CPU
# being the server's and cat's.
mounted_read() {
  local b=$1 archive=$2 item=$3
  rm -rf "$QUORVEL3_INDEXPATH"
  "$b/dist/tools/jxmount" "$archive" --folder "$work/mnt" --read-only >"$work/out" 2>"$work/err" &
  pid=$!
  for _ in $(seq 600); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
  mountpoint -q "$work/mnt" || { echo "jxmount did not mount: $(cat "$work/err")" >&2; exit 1; }
  local s0 s1 r
  s0=$(awk '{print $14 + $15}' /proc/$pid/stat)
  r=$(timed cat "$work/mnt/$item")
  s1=$(awk '{print $14 + $15}' /proc/$pid/stat)
  kill -TERM "$pid"; wait "$pid" || true
  pid=
  set -- $r
  echo "$1 $(calc "round($2 + ($s1 - $s0) / $ticks, 2)")"
}
# The ranged reads of the item after a first pass rebuilt its index: "P50 P99 CPU" (ms, ms, s).
random_reads() {
  local jx=$1/dist/tools/jx7z r
  rm -rf "$QUORVEL3_INDEXPATH"
  "$jx" --module cat --kind zip "$work/item.zip" item.bin --block 65536 >/dev/null
  r=$(timed bash -c "'$jx' --module cat --kind zip '$work/item.zip' item.bin --ranges '$work/random.ranges' --times 2>'$work/times'")
  python3 - "$work/times" "${r#* }" <<'PY'
import sys
us = sorted(int(l.split()[3]) for l in open(sys.argv[1]) if len(l.split()) == 4)
p = lambda q: us[min(len(us) - 1, int(q * len(us)))] / 1000
print(f"{p(0.5):.2f} {p(0.99):.2f} {sys.argv[2]}")
PY
}
# best "A B ..." lines: the line with the smallest first field.
best() { sort -g | head -1; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A zip quz rnd
for ((r = 0; r < runs; ++r)); do
  part zip && zip[bsdtar]+="$(timed bsdtar -xOf "$work/text.zip")"$'\n'
  part quz && quz[7z]+="$(timed 7z x -so "$work/text.7z")"$'\n'
  for b in "${builds[@]}"; do
    part zip && zip[$b]+="$(mounted_read "$b" "$work/text.zip" text.txt)"$'\n'
    part quz && quz[$b]+="$(mounted_read "$b" "$work/text.quz" text.txt)"$'\n'
    part random && rnd[$b]+="$(random_reads "$b")"$'\n'
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

line() { printf '%-44s %s\n' "$1" "$2"; }
echo "load average $load_before at the start, $load_after at the end; $(nproc) cores; best of $runs"
if part zip; then
  set -- $(printf '%s' "${zip[bsdtar]}" | best); bw=$1 bc=$2
  line "bsdtar -xOf, 100 MB ZIP item" "$(printf '%.3f s wall, %.2f s CPU' "$bw" "$bc")"
fi
if part quz; then
  set -- $(printf '%s' "${quz[7z]}" | best); sw=$1 sc=$2
  line "7z x -so, the same in a 7z" "$(printf '%.3f s wall, %.2f s CPU' "$sw" "$sc")"
fi
for b in "${builds[@]}"; do
  name=$b
  [ -n "${BEFORE:-}" ] && { [ "$b" = "$BEFORE" ] && name=before || name=after; }
  echo "-- $name ($b)"
  if part zip; then
    set -- $(printf '%s' "${zip[$b]}" | best)
    line "  ZIP, first read through a fresh mount" "$(printf '%.3f s wall, %.2f s CPU: %.2fx bsdtar (goal <= 1.2)' "$1" "$2" "$(calc "$1 / $bw")")"
  fi
  if part random; then
    set -- $(printf '%s' "${rnd[$b]}" | sort -k2 -g | head -1)
    line "  ZIP, 2,000 random 4 KiB reads, jx7z cat" "$(printf 'p50 %.2f ms, p99 %.2f ms (goal < 10), %.2f s CPU' "$1" "$2" "$3")"
  fi
  if part quz; then
    set -- $(printf '%s' "${quz[$b]}" | best)
    line "  Quz, first read through a fresh mount" "$(printf '%.3f s wall, %.2f s CPU: %.2fx faster than 7z (goal >= 3)' "$1" "$2" "$(calc "$sw / $1")")"
  fi
done

#!/usr/bin/env bash
# Quz through 7z.dll (jx7z a -tquz / jx7z x) against 7z's LZMA at matched settings (level 5,
# 1 MiB dictionary, not solid), one thread and all threads, over a 200 MiB mixed corpus made the
# same way on every run. Prints the best of RUNS times, the sizes and the ratios Quz / 7z.
# Not a test: run it by hand.
#   bench/quz_jx7z.sh [build-dir]      (default: build)
# Environment: MIB (corpus size, 200), RUNS (2), SWEEP=1 (also archive sizes for d = 15..21),
# WORK (a folder for the corpus and the archives; default under $TMPDIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jx7z=$build/dist/tools/jx7z
[ -x "$jx7z" ] || { echo "jx7z not built: $jx7z" >&2; exit 2; }
for tool in 7z python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done
mib=${MIB:-200}
runs=${RUNS:-2}
cores=$(nproc)

work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/quz-bench-XXXXXX")}
mkdir -p "$work"
[ -n "${WORK:-}" ] || trap 'rm -rf "$work"' EXIT
corpus=$work/corpus
if [ ! -f "$work/corpus.done" ] || [ "$(cat "$work/corpus.done")" != "$mib" ]; then
  rm -rf "$corpus"
  python3 "$root/bench/quz_corpus.py" "$corpus" "$mib" >&2
  echo "$mib" >"$work/corpus.done"
fi
files=$(find "$corpus" -type f | wc -l)
bytes=$(du -sb --apparent-size "$corpus" | cut -f1)

label_width=28
. "$root/bench/timing.sh"
size() { stat -c %s "$1"; }
same() {  # the extracted tree equals the corpus
  diff -rq "$corpus" "$1/corpus" >/dev/null || { echo "extracted tree differs: $1" >&2; exit 1; }
}

find "$corpus" -type f -exec cat {} + >/dev/null  # into the page cache
echo "corpus: $files files, $(calc "round($bytes / 1048576, 1)") MiB; $cores cores; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2

cd "$work"
declare -A t s
for mt in 1 $cores; do
  t[quz_a_$mt]=$(best "jx7z a -tquz -mx=5 -mmt=$mt" \
    bash -c "rm -f q$mt.quz && '$jx7z' a -tquz -mx=5 -mmt=$mt q$mt.quz corpus")
  s[quz_$mt]=$(size q$mt.quz)
  t[sz_a_$mt]=$(best "7z a LZMA:d=1m -mmt=$mt" \
    bash -c "rm -f s$mt.7z && 7z a -t7z -m0=LZMA:d=1m -ms=off -mx=5 -mmt=$mt s$mt.7z corpus")
  s[sz_$mt]=$(size s$mt.7z)
done
t[quz_x]=$(best "jx7z x" bash -c "rm -rf xq && '$jx7z' x q1.quz -oxq")
same xq
t[sz_x]=$(best "7z x" bash -c "rm -rf xs && 7z x -y -oxs s1.7z")
same xs
rm -rf xq xs
load=$(cut -d' ' -f1-3 /proc/loadavg)

mb() { calc "round($1 / 1048576, 2)"; }
echo
printf '%-30s %10s %10s %8s\n' "" "Quz" "7z" "Quz/7z"
for mt in 1 $cores; do
  printf '%-30s %10s %10s %8.3f\n' "size, mt=$mt (MiB)" "$(mb "${s[quz_$mt]}")" "$(mb "${s[sz_$mt]}")" \
    "$(calc "${s[quz_$mt]} / ${s[sz_$mt]}")"
  printf '%-30s %10.2f %10.2f %8.3f\n' "compress, mt=$mt (s)" "${t[quz_a_$mt]}" "${t[sz_a_$mt]}" \
    "$(calc "${t[quz_a_$mt]} / ${t[sz_a_$mt]}")"
done
printf '%-30s %10.2f %10.2f %8.3f\n' "extract (s)" "${t[quz_x]}" "${t[sz_x]}" "$(calc "${t[quz_x]} / ${t[sz_x]}")"
printf 'ratio of 7z: %.3f (packed / unpacked); load at the end %s\n' "$(calc "${s[sz_1]} / $bytes")" "$load"

if [ "${SWEEP:-0}" = 1 ]; then
  echo
  echo "chunk size sweep (level 5, mt=$cores): Quz size / 7z size"
  for d in 15 16 17 18 19 20 21; do
    rm -f d.quz
    "$jx7z" a -tquz -mx=5 -md=$d -mmt=$cores d.quz corpus >/dev/null
    printf '  d=%-3s %10s MiB %8.4f\n' "$d" "$(mb "$(size d.quz)")" "$(calc "$(size d.quz) / ${s[sz_1]}")"
  done
  rm -f d.quz
fi

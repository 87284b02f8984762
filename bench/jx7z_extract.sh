#!/usr/bin/env bash
# Extraction speed of jx7z (7z.dll through the kit) against 7z and bsdtar: a 200 MB text file,
# deflated in a ZIP. Prints each time and the ratios. Not a test: run it by hand.
#   bench/jx7z_extract.sh [build-dir]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jx7z=$build/dist/tools/jx7z
[ -x "$jx7z" ] || { echo "jx7z not built: $jx7z" >&2; exit 2; }
for tool in 7z bsdtar zip python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/jx7z-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Text with some variety, so deflate has work to do (about 3:1).
python3 "$root/bench/text_corpus.py" "$work/text.txt"
(cd "$work" && zip -q -6 text.zip text.txt)
rm "$work/text.txt"
ls -l "$work/text.zip" | awk '{printf "archive: %.1f MB\n", $5 / 1e6}'

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
run() {  # label, command...
  local label=$1; shift
  "$@" >/dev/null  # warm the page cache
  local best=
  for _ in 1 2 3; do
    local t0 t1 t
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(calc "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc "int($t < $best)")" = 1 ]; then best=$t; fi
  done
  printf '%-8s %7.3f s\n' "$label" "$best" >&2
  echo "$best"
}

jx=$(run jx7z bash -c "rm -rf '$work/out' && '$jx7z' x '$work/text.zip' -o '$work/out'")
sz=$(run 7z bash -c "7z x -so '$work/text.zip' > /dev/null")
bt=$(run bsdtar bash -c "bsdtar -xOf '$work/text.zip' > /dev/null")
# For reference: 7z writing the file to disk as jx7z does.
sd=$(run 7z-disk bash -c "rm -rf '$work/out7' && 7z x -y -o'$work/out7' '$work/text.zip'")
printf 'jx7z / 7z     = %.2f\n' "$(calc "$jx / $sz")"
printf 'jx7z / bsdtar = %.2f\n' "$(calc "$jx / $bt")"
printf 'jx7z / 7z writing to disk = %.2f\n' "$(calc "$jx / $sd")"

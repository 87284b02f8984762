#!/usr/bin/env bash
# The archive engine's jobs against the outside tools, over quz_corpus.py's mixed corpus:
#   convert: jxengine convert of a 7z and a ZIP archive of the corpus, against extracting it with
#            7z x and packing the tree again with jx7z a -tquz -mx=5 -mmt=1 (goal: ratio <= 1.0);
#   compress: jxengine compress -l 5 -t 1 against 7z a -t7z -m0=LZMA:d=1m -ms=off -mmt=1
#            (goal: ratio <= 1.1).
# Prints the best of RUNS wall times and the ratios engine / outside. Not a test: run it by hand.
#   bench/engine.sh [build-dir]      (default: build)
# Environment: MIB (corpus size, 200), RUNS (2), WORK (a folder for the corpus; default under $TMPDIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jxe=$build/dist/tools/jxengine
jx7z=$build/dist/tools/jx7z
[ -x "$jxe" ] && [ -x "$jx7z" ] || { echo "jxengine or jx7z not built in $build" >&2; exit 2; }
for tool in 7z python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done
mib=${MIB:-200}
runs=${RUNS:-2}

work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/engine-bench-XXXXXX")}
mkdir -p "$work"
[ -n "${WORK:-}" ] || trap 'rm -rf "$work"' EXIT
corpus=$work/corpus
if [ ! -f "$work/corpus.done" ] || [ "$(cat "$work/corpus.done")" != "$mib" ]; then
  rm -rf "$corpus"
  python3 "$root/bench/quz_corpus.py" "$corpus" "$mib" >&2
  echo "$mib" >"$work/corpus.done"
fi

label_width=44
. "$root/bench/timing.sh"

cd "$work"
find corpus -type f -exec cat {} + >/dev/null
echo "corpus: $(du -sh --apparent-size corpus | cut -f1); load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
[ -f src.7z ] || 7z a -t7z -mx=5 -mmt=on src.7z corpus >/dev/null
[ -f src.zip ] || 7z a -tzip -mx=5 -mmt=on src.zip corpus >/dev/null

for kind in 7z zip; do
  conv=$(best "jxengine convert src.$kind" bash -c "rm -f src.quz && '$jxe' convert src.$kind")
  ref=$(best "7z x src.$kind; jx7z a -tquz -mx=5 -mmt=1" \
    bash -c "rm -rf x src2.quz && 7z x -ox src.$kind >/dev/null && '$jx7z' a -tquz -mx=5 -mmt=1 src2.quz x/corpus")
  echo "convert $kind: engine $conv s, outside $ref s, ratio $(calc "round($conv / $ref, 2)") (goal <= 1.0)"
done
comp=$(best "jxengine compress -l 5 -t 1" bash -c "rm -f c.quz && '$jxe' compress c.quz corpus -l 5 -t 1")
ref=$(best "7z a -t7z -m0=LZMA:d=1m -ms=off -mmt=1" \
  bash -c "rm -f c.7z && 7z a -t7z -m0=LZMA:d=1m -ms=off -mmt=1 c.7z corpus")
echo "compress: engine $comp s ($(stat -c %s c.quz) bytes), 7z $ref s ($(stat -c %s c.7z) bytes)," \
  "ratio $(calc "round($comp / $ref, 2)") (goal <= 1.1)"

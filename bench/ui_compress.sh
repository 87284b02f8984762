#!/usr/bin/env bash
# JextorDriver -C TREE -o:x.7z (offscreen, through JXKrnlUI's progress window) against the engine
# alone (jxengine compress -f 7z -l 5 -t N) and 7z a -t7z -mx=5 -ms=off -mmt=N, over
# quz_corpus.py's mixed corpus. Goals: UI / engine <= 1.05, UI / 7z <= 1.15.
# Prints the best of RUNS wall times and the ratios. Not a test: run it by hand.
#   bench/ui_compress.sh [build-dir]      (default: build)
# Environment: MIB (corpus size, 200), RUNS (2), THREADS (nproc), WORK (a folder for the corpus).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
driver=$build/dist/JextorDriver
jxe=$build/dist/tools/jxengine
[ -x "$driver" ] && [ -x "$jxe" ] || { echo "JextorDriver or jxengine not built in $build" >&2; exit 2; }
for tool in 7z python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done
mib=${MIB:-200}
runs=${RUNS:-2}
threads=${THREADS:-$(nproc)}

work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/ui-bench-XXXXXX")}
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

# The program runs in a sandbox of its own: no saved settings, no display but offscreen.
sandbox=$work/sandbox
mkdir -p "$sandbox/config" "$sandbox/runtime" && chmod 700 "$sandbox/runtime"
export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$sandbox/config XDG_RUNTIME_DIR=$sandbox/runtime
unset DISPLAY WAYLAND_DISPLAY JEXTOR_UI_SCRIPT

cd "$work"
find corpus -type f -exec cat {} + >/dev/null
echo "corpus: $(du -sh --apparent-size corpus | cut -f1); threads $threads; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# The level the driver gives a 7z target without the sheet is the engine's default (5), and the
# thread count every processor.
ui=$(best "JextorDriver -C corpus -o:ui.7z" bash -c "rm -f ui.7z && '$driver' -C '$work/corpus' '-o:$work/ui.7z'")
[ -s ui.7z ] || { echo "JextorDriver made no archive" >&2; exit 1; }
eng=$(best "jxengine compress -f 7z -l 5 -t $threads" \
  bash -c "rm -f e.7z && '$jxe' compress e.7z corpus -f 7z -l 5 -t $threads")
ref=$(best "7z a -t7z -mx=5 -ms=off -mmt=$threads" \
  bash -c "rm -f r.7z && 7z a -t7z -mx=5 -ms=off -mmt=$threads r.7z corpus")
echo "ui $ui s ($(stat -c %s ui.7z) bytes), engine $eng s ($(stat -c %s e.7z) bytes), 7z $ref s ($(stat -c %s r.7z) bytes)"
echo "ui/engine $(calc "round($ui / $eng, 3)") (goal <= 1.05), ui/7z $(calc "round($ui / $ref, 3)") (goal <= 1.15);" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"

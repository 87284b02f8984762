#!/usr/bin/env bash
# The archive maker's Save as of a big project: tools/jxmake add DIR command 42032 wait (ZIP,
# Store, the sheet answered by JEXTOR_UI_SCRIPT) against the engine alone (jxengine compress -f zip
# -l 0) and 7z a -tzip -mx=0, over 40,000 small files in 400 folders. Goal: maker / engine
# <= 1.25. Prints the best of RUNS wall times and the ratios. Not a test: run it by hand.
#   bench/maker_project.sh [build-dir]      (default: build)
# Environment: RUNS (3), FOLDERS (400), FILES (100 per folder), WORK (a folder for the tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
jxmake=$build/dist/tools/jxmake
jxe=$build/dist/tools/jxengine
[ -x "$jxmake" ] && [ -x "$jxe" ] || { echo "jxmake or jxengine not built in $build" >&2; exit 2; }
for tool in 7z python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done
runs=${RUNS:-3}
folders=${FOLDERS:-400}
files=${FILES:-100}

work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/maker-bench-XXXXXX")}
mkdir -p "$work"
[ -n "${WORK:-}" ] || trap 'rm -rf "$work"' EXIT
tree=$work/project
if [ ! -f "$work/tree.done" ] || [ "$(cat "$work/tree.done")" != "$folders $files" ]; then
  rm -rf "$tree"
  python3 - "$tree" "$folders" "$files" <<'PY'
import os, sys
root, folders, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    folder = os.path.join(root, 'd%04d' % d)
    os.makedirs(folder)
    for f in range(files):
        with open(os.path.join(folder, 'f%03d.txt' % f), 'w') as out:
            out.write('file %d of folder %d\n' % (f, d))
PY
  echo "$folders $files" >"$work/tree.done"
fi

label_width=44
. "$root/bench/timing.sh"

sandbox=$work/sandbox
mkdir -p "$sandbox/config" "$sandbox/runtime" && chmod 700 "$sandbox/runtime"
export QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$sandbox/config XDG_RUNTIME_DIR=$sandbox/runtime
unset DISPLAY WAYLAND_DISPLAY JEXTOR_UI_LOG
printf '104 1020="%s" 1083=1 1029=Store 1\n' "$work/m.zip" >"$work/script"
export JEXTOR_UI_SCRIPT=$work/script

cd "$work"
find project -type f -exec cat {} + >/dev/null
echo "tree: $folders folders x $files files; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
mk=$(best "jxmake add DIR command 42032 wait" \
  bash -c "rm -f m.zip && '$jxmake' add '$tree' command 42032 wait")
[ -s m.zip ] || { echo "jxmake made no archive" >&2; exit 1; }
eng=$(best "jxengine compress -f zip -l 0" bash -c "rm -f e.zip && '$jxe' compress e.zip project -f zip -l 0")
ref=$(best "7z a -tzip -mx=0" bash -c "rm -f r.zip && 7z a -tzip -mx=0 r.zip project")
echo "maker $mk s ($(stat -c %s m.zip) bytes), engine $eng s ($(stat -c %s e.zip) bytes), 7z $ref s ($(stat -c %s r.zip) bytes)"
# The maker's archive lists as the engine's does (names, sizes, times, attributes, CRCs).
entries() { 7z l -slt "$1" | sed -n '/^----------/,$p'; }
if cmp -s <(entries m.zip) <(entries e.zip); then echo "maker and engine archives list alike"
else echo "maker and engine archives differ" >&2; fi
echo "maker/engine $(calc "round($mk / $eng, 3)") (goal <= 1.25), maker/7z $(calc "round($mk / $ref, 3)");" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"

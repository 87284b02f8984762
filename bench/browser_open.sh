#!/usr/bin/env bash
# The browser's archive open (module open, item properties, folder tree, first folder shown)
# through `jxbrowse ls` against `7z l`: ZIPs of 100,000 empty files in one folder and spread over
# 1,000 folders. Goal: at most 2.0x 7z's time. Not a test: run it by hand.
#   bench/browser_open.sh [build-dir] [runs]     (default: build, 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
jxbrowse=$build/dist/tools/jxbrowse
[ -x "$jxbrowse" ] || { echo "jxbrowse not built: $jxbrowse" >&2; exit 2; }
for tool in 7z python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done
. "$root/bench/timing.sh"
label_width=36

work=$(mktemp -d "${TMPDIR:-/tmp}/browser-open-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"

python3 - "$work" <<'PY'
import sys, zipfile
work = sys.argv[1]
with zipfile.ZipFile(work + '/flat.zip', 'w', zipfile.ZIP_STORED) as z:
    for i in range(100000):
        z.writestr('files/f%06d.txt' % i, b'')
with zipfile.ZipFile(work + '/spread.zip', 'w', zipfile.ZIP_STORED) as z:
    for i in range(100000):
        z.writestr('d%04d/f%06d.txt' % (i // 100, i), b'')
PY

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for name in flat spread; do
  archive=$work/$name.zip
  folder=files
  [ $name = spread ] && folder=d0500
  echo "$name.zip (100,000 empty files):" >&2
  t7=$(best "7z l" 7z l "$archive")
  # The archive module's own open and listing, which the browser's open builds on.
  best "jx7z --module l (module alone)" "$build/dist/tools/jx7z" --module l "$archive" >/dev/null
  tjx=$(best "jxbrowse ls --folder $folder" env QT_QPA_PLATFORM=offscreen "$jxbrowse" ls "$archive" --folder $folder)
  ratio=$(calc "round($tjx / $t7, 2)")
  echo "  ratio jxbrowse / 7z: $ratio (goal <= 2.0)" >&2
done

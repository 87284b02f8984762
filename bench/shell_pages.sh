#!/usr/bin/env bash
# The archive property pages (`jxshell pages`: the plug-in opens the archive through JXModule and
# sums every item's sizes) of a ZIP of 100,000 small files against `jx7z --module l` (the same
# module listing alone) and `7z l`. Goal: within 1.2x of `jx7z --module l`. Prints the load
# average: on a loaded machine the figures are noisy. Not a test: run it by hand.
#   bench/shell_pages.sh [build-dir] [runs]     (default: build, 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
jxshell=$build/dist/tools/jxshell
jx7z=$build/dist/tools/jx7z
[ -x "$jxshell" ] || { echo "jxshell not built: $jxshell" >&2; exit 2; }
for tool in 7z python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done
. "$root/bench/timing.sh"
label_width=28

work=$(mktemp -d "${TMPDIR:-/tmp}/shell-pages-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen
mkdir -p -m 0700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"

python3 - "$work/big.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(100000):
        z.writestr('d%03d/f%06d.txt' % (i // 1000, i), b'x' * (i % 200))
PY

# The pages must show the archive's real figures, or the timing means nothing.
"$jxshell" pages "$work/big.zip" | grep -q $'^  1003\t100000$' ||
  { echo "jxshell pages did not list the archive" >&2; exit 1; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "big.zip (100,000 files):" >&2
t7=$(best "7z l" 7z l "$work/big.zip")
tm=$(best "jx7z --module l" "$jx7z" --module l "$work/big.zip")
tp=$(best "jxshell pages" "$jxshell" pages "$work/big.zip")
echo "  ratio jxshell pages / jx7z --module l: $(calc "round($tp / $tm, 2)") (goal <= 1.2)" >&2
echo "  ratio jxshell pages / 7z l: $(calc "round($tp / $t7, 2)")" >&2

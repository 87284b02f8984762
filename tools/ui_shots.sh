#!/usr/bin/env bash
# Pictures of the windows the GUI tests show, for a person to look at (not a test): runs the
# window tests under xvfb-run with JEXTOR_UI_SHOTS, so each shown window lands in DIR/ID-N.png.
#   tools/ui_shots.sh [DIR] [build-dir]      (default: ./ui-shots, build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-ui-shots}")
build=${2:-$root/build}
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (Debian package xvfb)" >&2; exit 2; }
mkdir -p "$out"
for t in engine/ui/tests/krnlui_tests platform/ui/tests/ui_tests app/tests/app_tests; do
  bin=$build/$t
  [ -x "$bin" ] || bin=$(find "$build" -name "$(basename "$t")" -type f -perm -u+x | head -1)
  [ -n "$bin" ] && [ -x "$bin" ] || { echo "skipped $(basename "$t"): not built" >&2; continue; }
  env -u QT_QPA_PLATFORM JEXTOR_UI_SHOTS="$out" xvfb-run -a "$bin" --gtest_brief=1 || true
done
# The archive browser: folder mode with the folder pane, archive mode, and a comment beside the list.
browse=$build/dist/tools/jxbrowse
if [ -x "$browse" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/src/docs" "$work/config"
  echo hello >"$work/src/docs/readme.txt"
  echo one >"$work/src/one.txt"
  (cd "$work/src" && 7z a -tzip ../sample.zip docs one.txt >/dev/null)
  "$build/dist/tools/jx7z" --module a -tquz "$work/sample.quz" "$work/src/one.txt" -z "A comment shown beside the list" >/dev/null
  shot() { env -u QT_QPA_PLATFORM XDG_CONFIG_HOME="$work/config" xvfb-run -a "$browse" ui "$@" >/dev/null || true; }
  shot "$work" command 41036 shot "$out/browser-folder.png"
  shot "$work/sample.zip" shot "$out/browser-archive.png"
  shot "$work/sample.quz" shot "$out/browser-comment.png"
else
  echo "skipped the browser: jxbrowse not built" >&2
fi
echo "pictures in $out: $(ls "$out" | wc -l)"

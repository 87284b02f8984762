#!/usr/bin/env bash
# Folder mounts against drive letters: `ls -lR` of a 20,000-entry ZIP and a sequential read of a
# 200 MB deflated item, once through `jxmount ARCHIVE --folder DIR` and once through the same
# archive on a drive letter, in one run; prints the times and the folder/drive ratios (the goal is
# 1.05x at most: the filter costs a name rewrite per create). Not a test: run it by hand.
#   bench/folder_mount.sh [build-dir]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jxmount=$build/dist/tools/jxmount
[ -x "$jxmount" ] || { echo "jxmount not built: $jxmount" >&2; exit 2; }
for tool in zip python3 fusermount3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/folder-mount-bench-XXXXXX")
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" "$work/at/many" "$work/at/text"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for m in "$work/at/many" "$work/at/text"; do fusermount3 -uz "$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. "$root/bench/jxmount_lib.sh"
make_bench_archives


start_jxmount "$work/many.zip" --read-only; drive=$jx_dir
drive_ls=$(best_of_3 "ls -lR, drive" ls -lR "$drive")
stop_jxmount
start_jxmount "$work/many.zip" --folder "$work/at/many" --read-only; folder=$jx_dir
folder_ls=$(best_of_3 "ls -lR, folder" ls -lR "$folder")
stop_jxmount

start_jxmount "$work/text.zip" --read-only; drive=$jx_dir
drive_read=$(best_of_3 "200 MB read, drive" cat "$drive/text.txt")
stop_jxmount
start_jxmount "$work/text.zip" --folder "$work/at/text" --read-only; folder=$jx_dir
folder_read=$(best_of_3 "200 MB read, folder" cat "$folder/text.txt")
stop_jxmount

printf 'ratio folder/drive: ls -lR %.3fx, sequential read %.3fx (goal: at most 1.05x)\n' \
  "$(calc "$folder_ls / $drive_ls")" "$(calc "$folder_read / $drive_read")"

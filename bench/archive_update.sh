#!/usr/bin/env bash
# Adding one 4 KiB file to a large Quz archive: the mounted write-back (`jx7z --module w`, which
# copies the kept chunks) against a full rewrite of the whole tree (`jx7z a`) and against `7z u`
# on a non-solid 7z of the same tree. `jx7z --module u` (ZIP, Quz) joins in where it is built.
# Not a test: run it by hand.
#   bench/archive_update.sh [build-dir] [corpus MiB = 512]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-512}
jx7z=$build/dist/tools/jx7z
[ -x "$jx7z" ] || { echo "jx7z not built: $jx7z" >&2; exit 2; }
command -v 7z >/dev/null || { echo "missing 7z (scripts/setup.sh installs it)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/archive-update-bench-XXXXXX")
export XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR"
trap 'rm -rf "$work"' EXIT

python3 "$root/bench/quz_corpus.py" "$work/tree" "$mib" >/dev/null
head -c 4096 /dev/urandom > "$work/add.bin"
printf 'add\tadded/add.bin\t%s\n' "$work/add.bin" > "$work/script"
(cd "$work/tree" && "$jx7z" a -tquz -mx=5 ../base.quz . >/dev/null)
(cd "$work/tree" && 7z a -t7z -mx=5 -ms=off ../base.7z . >/dev/null)
(cd "$work/tree" && 7z a -tzip -mx=5 ../base.zip . >/dev/null)

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>&1; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
cp "$work/base.quz" "$work/w.quz"
w=$(seconds "$jx7z" --module w "$work/w.quz" "$work/script")
full=$(seconds bash -c "cd '$work/tree' && cp '$work/add.bin' . && '$jx7z' a -tquz -mx=5 '$work/full.quz' . && rm add.bin")
cp "$work/base.7z" "$work/u.7z"
u7=$(seconds bash -c "cd '$work' && mkdir -p added && cp add.bin added/ && 7z u u.7z added/add.bin")
cp "$work/base.zip" "$work/u.zip"
uzip=$(seconds bash -c "cd '$work' && 7z u u.zip added/add.bin")
echo "corpus: $mib MiB, $(find "$work/tree" -type f | wc -l) files; Quz $(stat -c %s "$work/base.quz") bytes"
printf 'module w (Quz write-back): %8.2f s\n' "$w"
printf 'full rewrite (jx7z a):     %8.2f s   (%.1fx the write-back)\n' "$full" "$(echo "$full / $w" | bc -l)"
printf '7z u (non-solid 7z):       %8.2f s   (write-back / 7z u = %.2f)\n' "$u7" "$(echo "$w / $u7" | bc -l)"
printf '7z u (ZIP):                %8.2f s\n' "$uzip"
probe=$("$jx7z" --module u "$work/none.zip" 2>&1 || true)
if [[ $probe == *"unknown command"* ]]; then
  echo "jx7z --module u: not built"
else
  cp "$work/base.zip" "$work/m.zip"
  cp "$work/base.quz" "$work/m.quz"
  mz=$(seconds bash -c "cd '$work' && '$jx7z' --module u m.zip added/add.bin")
  mq=$(seconds bash -c "cd '$work' && '$jx7z' --module u m.quz added/add.bin")
  printf 'module u ZIP: %8.2f s (/ 7z u = %.2f); Quz: %8.2f s (/ 7z u on 7z = %.2f)\n' "$mz" \
    "$(echo "$mz / $uzip" | bc -l)" "$mq" "$(echo "$mq / $u7" | bc -l)"
fi

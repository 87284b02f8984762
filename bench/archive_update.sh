#!/usr/bin/env bash
# Adding one 4 KiB file to a large archive through JXModule's archive module against the outside
# 7z, and against writing the whole archive again:
#   corpus: the mixed corpus of bench/quz_corpus.py (MiB as the second argument, default 512)
#   archives: ZIP (7z a -tzip -mx=5), Quz (jx7z a -mx=5), non-solid 7z (7z a -ms=off -mx=5)
#   update: jx7z --module u (ZIP, Quz), --module w (Quz, when that mode exists), a full rewrite
#   (jx7z --module a of the whole tree) and 7z u (ZIP; the 7z archive stands for Quz)
# Ratios and their goals: module u / 7z u at most 1.1 (ZIP) and 1.2 (Quz); the full rewrite at
# least 10 times the update. Each update runs on a fresh copy of the archive (copy not timed).
# Not a test: run it by hand.    bench/archive_update.sh [build-dir] [MiB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
mib=${2:-512}
jx7z=$build/dist/tools/jx7z
[ -x "$jx7z" ] || { echo "jx7z not built: $jx7z" >&2; exit 2; }
for tool in 7z python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/archive-update-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 "$root/bench/quz_corpus.py" "$work/tree" "$mib"
python3 -c "import random; random.seed(4); open('$work/add.bin','wb').write(bytes(random.randrange(256) for _ in range(4096)))"
(cd "$work/tree" && 7z a -bd -tzip -mx=5 "$work/base.zip" . >/dev/null)
(cd "$work/tree" && 7z a -bd -t7z -mx=5 -ms=off "$work/base.7z" . >/dev/null)
"$jx7z" a -tquz "$work/base.quz" "$work/tree/." -mx=5 >/dev/null

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
# label, archive to copy, command... ($work/x.EXT is the fresh copy): best of three wall times
# (RUNS=1 for the full rewrites, which take minutes).
run() {
  local label=$1 base=$2; shift 2
  local ext=${base##*.} best=
  for _ in $(seq "${RUNS:-3}"); do
    rm -f "$work/x.$ext" "$work"/full.*
    cp "$base" "$work/x.$ext"
    sync
    local t0 t1 t
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(calc "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc "int($t < $best)")" = 1 ]; then best=$t; fi
  done
  printf '%-28s %8.3f s\n' "$label" "$best" >&2
  echo "$best"
}

echo "== add one 4 KiB file ($(find "$work/tree" -type f | wc -l) files, $mib MiB)"
zm=$(run "module u ZIP" "$work/base.zip" "$jx7z" --module u "$work/x.zip" "$work/add.bin")
z7=$(run "7z u ZIP" "$work/base.zip" 7z u -bd "$work/x.zip" "$work/add.bin")
zf=$(RUNS=1 run "module a ZIP (full rewrite)" "$work/base.zip" "$jx7z" --module a -tzip "$work/full.zip" "$work/tree/." "$work/add.bin" -mx=5)
qm=$(run "module u Quz" "$work/base.quz" "$jx7z" --module u "$work/x.quz" "$work/add.bin")
# What every module command pays before it writes: loading JXModule.dll, opening, listing.
zl=$(run "module l ZIP (load, list)" "$work/base.zip" "$jx7z" --module l "$work/x.zip")
ql=$(run "module l Quz (load, list)" "$work/base.quz" "$jx7z" --module l "$work/x.quz")
s7=$(run "7z u 7z (for Quz)" "$work/base.7z" 7z u -bd -ms=off "$work/x.7z" "$work/add.bin")
qf=$(RUNS=1 run "module a Quz (full rewrite)" "$work/base.quz" "$jx7z" --module a -tquz "$work/full.quz" "$work/tree/." "$work/add.bin" -mx=5)
# Hook for the mount-mode write-back: a script adding the file, saved at unmount.
probe=$("$jx7z" --module w "$work/none.quz" "$work/none.script" 2>&1 || true)
if [[ $probe != *"unknown command"* ]]; then
  printf 'add\tadd.bin\t%s\n' "$work/add.bin" > "$work/add.script"
  qw=$(run "module w Quz" "$work/base.quz" "$jx7z" --module w "$work/x.quz" "$work/add.script")
  printf 'Quz module w / 7z u      = %.2f (goal: at most 1.2)\n' "$(calc "$qw / $s7")"
fi
printf 'ZIP module u / 7z u      = %.2f (goal: at most 1.1)\n' "$(calc "$zm / $z7")"
printf 'Quz module u / 7z u (7z) = %.2f (goal: at most 1.2)\n' "$(calc "$qm / $s7")"
printf '  without the load and list: ZIP %.2f, Quz %.2f\n' "$(calc "max($zm - $zl, 0) / $z7")" "$(calc "max($qm - $ql, 0) / $s7")"
printf 'ZIP full rewrite / u     = %.1f (goal: at least 10)\n' "$(calc "$zf / $zm")"
printf 'Quz full rewrite / u     = %.1f (goal: at least 10)\n' "$(calc "$qf / $qm")"

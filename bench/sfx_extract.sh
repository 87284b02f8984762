#!/usr/bin/env bash
# Self-extracting speed: QUZ_SFX with a Quz archive (-mx=5) of the Quz benchmark corpus against
# Debian's 7-Zip console SFX with an LZMA (1 MiB dictionary, not solid) 7z archive of the same
# corpus, both run with -y into empty folders and checked with diff -r. Best of 3. Prints both
# times, the ratio (goal: at most 1.0) and both head sizes. Not a test: run it by hand.
#   bench/sfx_extract.sh [build-dir] [MiB]     (defaults: build, 200)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-200}
stub=$build/dist/QUZ_SFX
jx7z=$build/dist/tools/jx7z
sfx7=/usr/lib/p7zip/7zCon.sfx
for f in "$stub" "$jx7z"; do [ -x "$f" ] || { echo "not built: $f" >&2; exit 2; }; done
[ -f "$sfx7" ] || { echo "missing $sfx7 (p7zip-full)" >&2; exit 2; }
for tool in 7z python3 diff; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/sfx-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/quz_corpus.py" "$work/corpus" "$mib" >/dev/null

(cd "$work" && "$jx7z" a -tquz -mx=5 q.quz corpus >/dev/null)
# The stub, an empty overlay record (destination and setup text empty), the archive.
{ cat "$stub"; printf '\004\000\000\000\000\000\000\000'; cat "$work/q.quz"; } > "$work/q.sfx"
chmod +x "$work/q.sfx"
(cd "$work" && 7z a -sfx"$sfx7" -m0=LZMA:d=1m -ms=off -mx=5 s.exe corpus >/dev/null)
chmod +x "$work/s.exe"

now() { date +%s.%N; }
calc() { python3 -c "print($1)"; }
run() {  # label, output folder, command...
  local label=$1 out=$2; shift 2
  local best=
  for _ in 1 2 3; do
    rm -rf "$out"; mkdir -p "$out"; sync
    local t0 t1 t
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(calc "$t1 - $t0")
    if [ -z "$best" ] || [ "$(calc "int($t < $best)")" = 1 ]; then best=$t; fi
  done
  diff -r "$work/corpus" "$out/corpus" >/dev/null || { echo "$label: extracted tree differs" >&2; exit 1; }
  printf '%-8s %7.3f s\n' "$label" "$best" >&2
  echo "$best"
}

q=$(run QUZ_SFX "$work/oq" "$work/q.sfx" -y -d "$work/oq")
s=$(run 7zCon "$work/os" bash -c "cd '$work/os' && '$work/s.exe' -y")
printf 'QUZ_SFX / 7zCon.sfx = %.2f\n' "$(calc "$q / $s")"
printf 'heads: QUZ_SFX %d bytes, 7zCon.sfx %d bytes\n' "$(stat -c %s "$stub")" "$(stat -c %s "$sfx7")"

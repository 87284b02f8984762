#!/usr/bin/env bash
# A Quz archive on a loopback HTTP server: `jx7z --module x URL --cache` the first time and again
# from the complete cache, against `curl -s -o` + `jx7z x` of the file and `curl -s -o` + `7z x`
# of a 7z of the same tree (LZMA:d=1m, not solid); then 2,000 random 4 KiB ranges through
# `jx7z qnc`, first and cached, against one curl run fetching them over one kept-alive
# connection. Prints the best of RUNS times and the ratios. Not a test: run it by hand.
#   bench/remote_quz.sh [build-dir]      (default: build)
# Environment: MIB (corpus size; 170 gives an archive of about 100 MB), RUNS (2), RANGES (2000),
# WORK (a folder for the corpus and the archives; default under $TMPDIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jx7z=$build/dist/tools/jx7z
[ -x "$jx7z" ] || { echo "jx7z not built: $jx7z" >&2; exit 2; }
for tool in 7z curl /usr/bin/python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done
mib=${MIB:-170}
runs=${RUNS:-2}
ranges=${RANGES:-2000}
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY ftp_proxy FTP_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

work=${WORK:-$(mktemp -d "${TMPDIR:-/tmp}/remote-quz-XXXXXX")}
mkdir -p "$work"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
if [ ! -f corpus.done ] || [ "$(cat corpus.done)" != "$mib" ]; then
  rm -rf corpus srv
  /usr/bin/python3 "$root/bench/quz_corpus.py" corpus "$mib" >&2
  mkdir -p srv
  "$jx7z" a -tquz -mx=5 srv/a.quz corpus >/dev/null
  7z a -t7z -m0=LZMA:d=1m -ms=off srv/a.7z corpus >/dev/null
  echo "$mib" >corpus.done
fi
size=$(stat -c %s srv/a.quz)

rm -f port
/usr/bin/python3 "$root/modules/qnc/tests/qnc_servers.py" http "$work/srv" "$work/server.log" >port &
server_pid=$!
while [ ! -s port ]; do sleep 0.1; done
base=http://127.0.0.1:$(head -1 port)/ok

now() { date +%s.%N; }
calc() { /usr/bin/python3 -c "print($1)"; }
# best label setup command...: the best wall time of $runs runs; setup runs untimed before each.
best() {
  local label=$1 setup=$2; shift 2
  local b=
  for ((r = 0; r < runs; ++r)); do
    eval "$setup"
    local t0 t1 t
    t0=$(now); "$@" >/dev/null; t1=$(now)
    t=$(calc "$t1 - $t0")
    if [ -z "$b" ] || [ "$(calc "int($t < $b)")" = 1 ]; then b=$t; fi
  done
  printf '  %-34s %8.2f s\n' "$label" "$b" >&2
  echo "$b"
}

echo "archive: $(calc "round($size / 1e6, 1)") MB Quz, $(calc "round($(stat -c %s srv/a.7z) / 1e6, 1)") MB 7z; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
first=$(best "jx7z --module x URL --cache" "rm -rf o1 c.qnc" "$jx7z" --module x "$base/a.quz" --cache c.qnc -o o1)
diff -rq corpus o1/corpus >/dev/null || { echo "remote extraction differs" >&2; exit 1; }
"$jx7z" qnc c.qnc 0 "$size" >/dev/null  # whatever the extraction did not read
cached=$(best "jx7z --module x CACHE (complete)" "rm -rf o2" "$jx7z" --module x c.qnc -o o2)
curl_jx=$(best "curl -o + jx7z x" "rm -rf o3 l.quz" bash -c "curl -s -o l.quz '$base/a.quz' && '$jx7z' x l.quz -o o3")
local_jx=$(best "jx7z x (local file)" "rm -rf o4" "$jx7z" x l.quz -o o4)
curl_7z=$(best "curl -o + 7z x" "rm -rf o5 l.7z" bash -c "curl -s -o l.7z '$base/a.7z' && 7z x -oo5 l.7z")

# Random 4 KiB ranges, the same each run.
/usr/bin/python3 - "$size" "$ranges" "$base/a.quz" <<'PY' >ranges.args
import random, sys
size, n, url = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = random.Random(5)
spots = [rng.randrange(0, size - 4096) for _ in range(n)]
print(" ".join("%d 4096" % s for s in spots))
with open("ranges.curl", "w") as f:
    for i, s in enumerate(spots):
        f.write('url = "%s"\nrange = "%d-%d"\noutput = "/dev/null"\n' % (url, s, s + 4095))
        if i + 1 < len(spots):
            f.write("next\n")
PY
r_first=$(best "jx7z qnc $ranges ranges, first" "rm -f r.qnc" bash -c "'$jx7z' qnc '$base/a.quz' --cache r.qnc $(cat ranges.args)")
r_cached=$(best "jx7z qnc $ranges ranges, cached" ":" bash -c "'$jx7z' qnc r.qnc $(cat ranges.args)")
r_curl=$(best "curl $ranges ranges, one connection" ":" curl -s -K ranges.curl)

echo "first / (curl + jx7z x)        $(calc "round($first / $curl_jx, 2)")   (goal <= 1.3)"
echo "cached / local jx7z x          $(calc "round($cached / $local_jx, 2)")   (goal <= 1.1)"
echo "first / (curl + 7z x)          $(calc "round($first / $curl_7z, 2)")"
echo "ranges first / curl            $(calc "round($r_first / $r_curl, 2)")"
echo "ranges cached / curl           $(calc "round($r_cached / $r_curl, 2)")   (goal <= 0.2)"

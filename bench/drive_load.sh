#!/bin/bash
# Archive drives under load, beside a CPU load (stress-ng, 8 CPUs unless told), run by hand:
#  1. write-back race: on a mounted ZIP, 6 writers each write a file, close it and read it back at
#     once (then remove it every other round), while one process stats and lists the files;
#     every read-back must be the bytes written.
#  2. parallel reads with a listing: on a mounted ZIP, WIM and Quz, 16 processes read random
#     ranges of different files (page cache dropped after each range) while one lists the tree
#     again and again; the drive must serve every range right, never hang, and end at SIGTERM.
#   bench/drive_load.sh [build dir] [read-backs, default 2000] [seconds per archive, default 300]
#                       [CPUs of the load, default 8]
# Last runs (8 shared cores at load 30-36, a load of 2 CPUs): 300 s per archive, the
# reads-and-listing load clean on ZIP (29,419 reads), WIM (65,319) and Quz (21,061), SIGTERM
# ended each drive; write-back race (once listings show open files with their openers' size):
# 0 of 2004 read-backs failed.
set -euo pipefail
build=${1:-build}
readbacks=${2:-2000}
secs=${3:-300}
cpus=${4:-8}
root=$(cd "$(dirname "$0")/.." && pwd)
dist=$(cd "$build/dist" && pwd)
jxmount=$dist/tools/jxmount
jx7z=$dist/tools/jx7z
for tool in stress-ng wimlib-imagex zip python3; do
  command -v $tool >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)"; exit 1; }
done
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$XDG_CONFIG_HOME"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$root/bench/jxmount_lib.sh"

stress-ng --cpu "$cpus" --quiet &
pids+=($!)

# ---- 1. write, close, read back ------------------------------------------------------------
mkdir -p "$work/src/d"
echo seed > "$work/src/d/seed.txt"
(cd "$work/src" && zip -qr ../w.zip .)
start_jxmount "$work/w.zip"
rounds=$(( (readbacks + 5) / 6 ))
failed=$(python3 - "$jx_dir" "$rounds" <<'PY'
import os, sys, threading
top, rounds = sys.argv[1], int(sys.argv[2])
bad = [0]
done = threading.Event()
def look():
    while not done.is_set():
        for w in range(6):
            try: os.stat(f"{top}/w{w}")
            except OSError: pass
        os.listdir(top)
def writer(w):
    name = f"{top}/w{w}"
    for r in range(rounds):
        data = bytes([97 + (r + w) % 26]) * (1000 + 37 * (r % 200) + w)
        try:
            with open(name, "wb") as f: f.write(data)
            with open(name, "rb") as f: got = f.read()
            if got != data: bad[0] += 1
            if r % 2: os.unlink(name)
        except OSError:
            bad[0] += 1
t = threading.Thread(target=look); t.start()
ws = [threading.Thread(target=writer, args=(w,)) for w in range(6)]
for x in ws: x.start()
for x in ws: x.join()
done.set(); t.join()
print(bad[0])
PY
)
stop_jxmount
echo "write-back race: $failed of $((rounds * 6)) read-backs failed" >&2

# ---- 2. parallel reads with a listing -------------------------------------------------------
mkdir -p "$work/tree"
python3 - "$work/tree" <<'PY'
import os, random, sys
random.seed(5)
for d in range(4):
    os.makedirs(f"{sys.argv[1]}/d{d}", exist_ok=True)
    for i in range(4):
        with open(f"{sys.argv[1]}/d{d}/f{i}.bin", "wb") as f:
            f.write(random.randbytes(3 << 20) if i % 2 else (b"text %d %d\n" % (d, i)) * 400000)
PY
(cd "$work/tree" && zip -qr ../t.zip .)
wimlib-imagex capture "$work/tree" "$work/t.wim" >/dev/null
(cd "$work/tree" && "$jx7z" a -tquz ../t.quz . >/dev/null)
for archive in t.zip t.wim t.quz; do
  start_jxmount "$work/$archive"
  result=$(timeout $((secs + 120)) python3 - "$jx_dir" "$work/tree" "$secs" <<'PY'
import os, random, sys, time, multiprocessing as mp
top, tree, secs = sys.argv[1], sys.argv[2], float(sys.argv[3])
files = sorted(os.path.relpath(os.path.join(d, f), tree) for d, _, fs in os.walk(tree) for f in fs)
def reader(k, q):
    rnd = random.Random(k)
    rel = files[k % len(files)]
    want = open(os.path.join(tree, rel), "rb").read()
    bad = n = 0
    end = time.time() + secs
    while time.time() < end:
        at = rnd.randrange(len(want)); size = rnd.randrange(1, 1 << 20)
        try:
            fd = os.open(os.path.join(top, rel), os.O_RDONLY)
            got = os.pread(fd, size, at)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
            if got != want[at:at + size]: bad += 1
        except OSError:
            bad += 1
        n += 1
    q.put((bad, n))
def lister(q):
    bad = n = 0
    end = time.time() + secs
    while time.time() < end:
        got = sorted(os.path.relpath(os.path.join(d, f), top) for d, _, fs in os.walk(top) for f in fs)
        if got != files: bad += 1
        n += 1
    q.put((bad, n))
q = mp.Queue()
ps = [mp.Process(target=reader, args=(k, q)) for k in range(16)] + [mp.Process(target=lister, args=(q,))]
for p in ps: p.start()
res = [q.get() for _ in ps]
for p in ps: p.join()
print(sum(b for b, _ in res), sum(n for _, n in res))
PY
) || result="hung"
  alive=yes
  kill -0 "$jx_pid" 2>/dev/null || alive=no
  kill -TERM "$jx_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$jx_pid" 2>/dev/null || break; sleep 0.1; done
  stopped=yes
  if kill -0 "$jx_pid" 2>/dev/null; then stopped=no; kill -KILL "$jx_pid"; fi
  wait "$jx_pid" 2>/dev/null && code=0 || code=$?
  echo "$archive: failed and done reads: $result; alive after load: $alive; ended by SIGTERM: $stopped (exit $code)" >&2
done

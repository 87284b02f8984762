#!/bin/bash
# From the command to the first full "ls -lR" of a mounted 20,000-entry ZIP: "JextorDriver -m"
# handed over to a running first instance, against tools/jxmount and fuse-zip -r. One run each
# (the first mount of an archive builds its index, which is what a user meets).
#   bench/mount_latency.sh [build dir] [entries, default 20000]
set -euo pipefail
build=${1:-build}
entries=${2:-20000}
dist=$(cd "$build/dist" && pwd)
for tool in 7z fuse-zip python3; do
  command -v $tool >/dev/null || { echo "needs $tool (scripts/setup.sh installs it)"; exit 1; }
done
work=$(mktemp -d)
export XDG_RUNTIME_DIR=$work/run HOME=$work/home XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=offscreen
mkdir -p "$XDG_RUNTIME_DIR" "$HOME" "$XDG_CONFIG_HOME" "$work/src" "$work/fz"
chmod 700 "$XDG_RUNTIME_DIR"
pids=()
cleanup() {
  fusermount3 -u "$work/fz" 2>/dev/null || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/src" "$entries" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "d%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "w") as f:
        f.write("entry %d\n" % i)
PY
(cd "$work/src" && 7z a -tzip -mx=1 "$work/big.zip" . >/dev/null)
cp "$work/big.zip" "$work/big2.zip"
cp "$work/big.zip" "$work/big3.zip"
drives=$XDG_RUNTIME_DIR/jextor/drives

now() { date +%s.%N; }
# Seconds from $1 (a start time) until "ls -lR" of $2 lists every file.
until_listed() {
  local start=$1 dir=$2
  for _ in $(seq 6000); do
    if [ -d "$dir" ] && [ "$(ls -lR "$dir" 2>/dev/null | grep -c 'f[0-9]*\.txt')" -ge "$entries" ]; then
      echo "$(now) - $start" | bc
      return
    fi
    sleep 0.01
  done
  echo "timeout"
}

"$dist/JextorDriver" > /dev/null 2> "$work/first.err" &
pids+=($!)
sleep 3
start=$(now)
"$dist/JextorDriver" -m "$work/big.zip" -drv:K -noopendisk
jd=$(until_listed "$start" "$drives/K")
# One process serves the driver at a time: the first instance ends before jxmount starts.
kill -TERM "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
pids=()

start=$(now)
"$dist/tools/jxmount" "$work/big2.zip" --letter J --read-only > "$work/jx.out" &
pids+=($!)
jx=$(until_listed "$start" "$drives/J")

start=$(now)
fuse-zip -r "$work/big3.zip" "$work/fz"
fz=$(until_listed "$start" "$work/fz")

echo "JextorDriver -m: ${jd}s  jxmount: ${jx}s  fuse-zip -r: ${fz}s"
echo "ratio JextorDriver/jxmount: $(echo "scale=2; $jd / $jx" | bc)  JextorDriver/fuse-zip: $(echo "scale=2; $jd / $fz" | bc)"

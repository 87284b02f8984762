#!/usr/bin/env bash
# ISO 9660 + Joliet creation: a 500 MB tree (a few large files, 20,000 small ones) imaged by
# `jxiso create`, `genisoimage -J -R` and `xorriso -as mkisofs -J -R` in one run; best of three wall
# times and the ratios to genisoimage (goal: within 1.2x).
# Not a test: run it by hand.    bench/iso_create.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
jxiso=$build/dist/tools/jxiso
[ -x "$jxiso" ] || { echo "jxiso not built: $jxiso" >&2; exit 2; }
for tool in genisoimage xorriso python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/iso-create-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tree: 4 large files of 100 MB and 20,000 small ones (0-8 KiB) in 200 folders, seeded.
python3 - "$work/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
random.seed(11)
os.makedirs(root)
block = random.randbytes(1 << 20)
for i in range(4):
    with open(os.path.join(root, f"large{i}.bin"), "wb") as f:
        for j in range(100):
            f.write(block[j:] + block[:j])
for d in range(200):
    folder = os.path.join(root, f"dir{d:03d}")
    os.makedirs(folder)
    for k in range(100):
        with open(os.path.join(folder, f"file {k:03d}.txt"), "wb") as f:
            f.write(random.randbytes(random.randrange(0, 8192)))
PY
sync

now() { date +%s.%N; }
best() {  # best of three wall times of a command (seconds)
  local b=""
  for _ in 1 2 3; do
    rm -f "$work/out.iso"
    local t0; t0=$(now)
    "$@" >/dev/null 2>&1
    local t; t=$(python3 -c "print($(now) - $t0)")
    b=$(python3 -c "print(min([x for x in ($t, ${b:-$t})]))")
  done
  echo "$b"
}
ours=$(best "$jxiso" create "$work/tree" "$work/out.iso" --label BENCH)
geniso=$(best genisoimage -quiet -J -R -o "$work/out.iso" "$work/tree")
xorr=$(best xorriso -as mkisofs -quiet -J -R -o "$work/out.iso" "$work/tree")
printf 'jxiso create        %8.2f s\n' "$ours"
printf 'genisoimage -J -R   %8.2f s\n' "$geniso"
printf 'xorriso -as mkisofs %8.2f s\n' "$xorr"
python3 -c "print('ratio jxiso/genisoimage %.2f (goal <= 1.2), jxiso/xorriso %.2f' % ($ours / $geniso, $ours / $xorr))"

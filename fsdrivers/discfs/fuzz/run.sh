#!/usr/bin/env bash
# Builds the disc reader's fuzz target (sanitize preset: clang + libFuzzer, ASan + UBSan) and runs
# it for a bounded time over seeds made by xorriso and genisoimage (Rock Ridge with links, deep
# (relocated) folders, Joliet and zisofs), mkudffs and the tests' UDF writer (512-byte blocks, so
# the images stay small: links, hard links, metadata, sparable and virtual partitions).
#   fsdrivers/discfs/fuzz/run.sh [seconds=30] [corpus folder (kept between runs)]
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
seconds=${1:-30}
corpus=${2:-}
# JX_FUZZ_RUNS=N: a fixed number of inputs from a fixed seed instead of a time (CI).
limit=(-max_total_time="$seconds")
[ -z "${JX_FUZZ_RUNS:-}" ] || limit=(-runs="$JX_FUZZ_RUNS" -seed=1)
[ -f build-sanitize/build.ninja ] || cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$(nproc)" --target disc_fuzz >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "$corpus" ] || corpus=$work/corpus
mkdir -p "$corpus" "$work/tree/d1/d2/d3/d4/d5/d6/d7/d8/d9"
cd "$work/tree"
echo alpha > 'a long name.txt' && seq 1 3000 > zz.txt && ln -s 'a long name.txt' link && echo deep > d1/d2/d3/d4/d5/d6/d7/d8/d9/deep.txt
cd "$work"
xorriso -outdev "$corpus/seed-rr.iso" -padding 0 -zisofs default -map tree / -set_filter --zisofs /zz.txt -- -commit >/dev/null 2>&1
genisoimage -quiet -R -J -pad -o "$corpus/seed-relocated.iso" tree 2>/dev/null
genisoimage -quiet -J -o "$corpus/seed-joliet.iso" tree 2>/dev/null || true
genisoimage -quiet -udf -o "$corpus/seed-udf-bridge.iso" tree 2>/dev/null || true
ln tree/zz.txt tree/hard.txt
for rev in 0x0102 0x0201 0x0250; do
  python3 "$root/fsdrivers/discfs/tests/udf_image.py" --rev "$rev" --block 512 --zone 540 tree "$corpus/seed-udf-$rev.img" >/dev/null
done
python3 "$root/fsdrivers/discfs/tests/udf_image.py" --rev 0x0201 --vat --block 512 tree "$corpus/seed-udf-vat.img" >/dev/null
rm -f sparable.img && truncate -s 1M sparable.img && mkudffs -b 512 --media-type=cdrw sparable.img >/dev/null 2>&1 &&
  cp sparable.img "$corpus/seed-udf-sparable.img" || true
cp "$root"/fsdrivers/discfs/fuzz/regress/* "$corpus/"
mkdir -p "$work/run" && cd "$work/run"
# Inputs that fail are kept in build-sanitize/ (crash-*, oom-*, timeout-*).
runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
LD_PRELOAD=$runtime "$root/build-sanitize/fsdrivers/discfs/fuzz/disc_fuzz" "${limit[@]}" -max_len=1100000 \
  -rss_limit_mb=2048 -artifact_prefix="$root/build-sanitize/" -print_final_stats=1 "$corpus"

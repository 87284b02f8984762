#!/usr/bin/env bash
# Builds the optical image fuzz target (sanitize preset: clang + libFuzzer, ASan + UBSan) and runs
# it for a bounded time over seeds made by the container writer: MDS, NRG, cue text and ISZ.
#   modules/optical/fuzz/run.sh [seconds=30] [corpus folder (kept between runs)]
set -euo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
seconds=${1:-30}
corpus=${2:-}
# JX_FUZZ_RUNS=N: a fixed number of inputs from a fixed seed instead of a time, so a run
# on unchanged code finds the same inputs (CI).
limit=(-max_total_time="$seconds")
[ -z "${JX_FUZZ_RUNS:-}" ] || limit=(-runs="$JX_FUZZ_RUNS" -seed=1)
# Configured once; the build re-runs the configure itself when the CMake files change (and
# test.sh --fuzz runs this beside the sanitizer suite, which reads the configured test list).
[ -f build-sanitize/build.ninja ] || cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "$(nproc)" --target optical_fuzz >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "$corpus" ] || corpus=$work/corpus
mkdir -p "$corpus" "$work/seed"
# Seeds: the kind byte (0 MDS, 1 NRG, 2 cue, 3 ISZ) and a small file of that kind.
w=modules/optical/tests/optical_fixtures.py
python3 - "$work/seed/disc.iso" <<'PY'
import sys
d = bytearray(20 * 2048)
d[16 * 2048 + 1:16 * 2048 + 6] = b"CD001"
open(sys.argv[1], "wb").write(d)
PY
python3 "$w" mds "$work/seed/disc.iso" "$work/seed/a.mds" '*.mdf' 2048 ';;' \
  mds "$work/seed/disc.iso" "$work/seed/b.mds" '*.mdf' 2352 --audio 0,5 ';;' \
  nrg "$work/seed/disc.iso" "$work/seed/a.nrg" ner5 daox 0 ';;' \
  nrg "$work/seed/disc.iso" "$work/seed/b.nrg" nero daoi 0x07 --sector 2352 --audio 0,3 ';;' \
  isz "$work/seed/disc.iso" "$work/seed/a.isz" 8192 stored,zero,zlib,bzip2 ';;' \
  isz "$work/seed/disc.iso" "$work/seed/b.isz" 8192 stored,zlib --segment 30000
printf 'FILE "image.mdf" BINARY\n TRACK 01 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:02:00\n TRACK 02 AUDIO\n  INDEX 01 00:04:10\n' \
  > "$work/seed/a.cue"
seed() { { printf "\\$(printf %03o "$1")"; cat "$2"; } > "$corpus/seed-$(basename "$2")"; }
seed 0 "$work/seed/a.mds"; seed 0 "$work/seed/b.mds"; seed 1 "$work/seed/a.nrg"; seed 1 "$work/seed/b.nrg"
seed 2 "$work/seed/a.cue"; seed 3 "$work/seed/a.isz"; seed 3 "$work/seed/b.isz"
mkdir -p "$work/run" && cd "$work/run"
# Inputs that fail are kept in build-sanitize/ (crash-*, oom-*, timeout-*).
# The sanitizer's runtime first: the fuzzer's own C++ library comes before it in the program.
runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
LD_PRELOAD=$runtime "$root/build-sanitize/modules/optical/fuzz/optical_fuzz" "${limit[@]}" -max_len=65536 \
  -rss_limit_mb=2048 -artifact_prefix="$root/build-sanitize/" -print_final_stats=1 "$corpus"

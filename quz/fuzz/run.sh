#!/usr/bin/env bash
# Builds the Quz fuzz target (sanitize preset: clang + libFuzzer, ASan + UBSan) and runs it for a
# bounded time over a seed corpus of hand-made archives.
#   quz/fuzz/run.sh [seconds=30] [corpus folder (kept between runs)]
set -euo pipefail
cd "$(dirname "$0")/../.."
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
cmake --build --preset sanitize -j "$(nproc)" --target quz_fuzz >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "$corpus" ] || corpus=$work/corpus
mkdir -p "$corpus"
python3 quz/tests/quzverify.py fixtures "$corpus"
mkdir -p "$work/run" && cd "$work/run"
# Inputs that fail are kept in build-sanitize/ (crash-*, oom-*, timeout-*).
# The sanitizer's runtime first: the fuzzer's own C++ library comes before it in the program.
runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
LD_PRELOAD=$runtime "$root/build-sanitize/quz/fuzz/quz_fuzz" "${limit[@]}" -max_len=8192 -rss_limit_mb=2048 \
  -artifact_prefix="$root/build-sanitize/" -print_final_stats=1 "$corpus"

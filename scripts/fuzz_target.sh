#!/usr/bin/env bash
# Builds a fuzz target with the sanitize preset (clang + libFuzzer, ASan + UBSan) and runs it over a
# seed folder and its regression corpus, for a time or (JX_FUZZ_RUNS=N) a fixed number of inputs
# from a fixed seed. Inputs that fail are kept in build-sanitize/ (crash-*, oom-*, timeout-*); add
# each to the target's regress/ folder once it is mended.
#   scripts/fuzz_target.sh TARGET BINARY SEEDS MAX_LEN SECONDS [CORPUS]
set -euo pipefail
target=$1 binary=$2 seeds=$3 max_len=$4 seconds=$5 corpus=${6:-}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
limit=(-max_total_time="$seconds")
[ -z "${JX_FUZZ_RUNS:-}" ] || limit=(-runs="$JX_FUZZ_RUNS" -seed=1)
# Configured once; the build re-runs the configure itself when the CMake files change (and
# test.sh --fuzz runs this beside the sanitizer suite, which reads the configured test list).
[ -f build-sanitize/build.ninja ] || cmake --preset sanitize >/dev/null
cmake --build --preset sanitize -j "${JX_FUZZ_JOBS:-$(nproc)}" --target "$target" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[ -n "$corpus" ] || corpus=$work/corpus
mkdir -p "$corpus" "$work/run"
cp "$seeds"/* "$corpus"/ 2>/dev/null || true
regress=$(dirname "$root/$binary" | sed "s|$root/build-sanitize/|$root/|")/regress
cd "$work/run"
# The sanitizer's runtime first: the fuzzer's own C++ library comes before it in the program.
runtime=$(clang++ -print-file-name=libclang_rt.asan-x86_64.so)
LD_PRELOAD=$runtime "$root/$binary" "${limit[@]}" -max_len="$max_len" -rss_limit_mb=512 -timeout=5 \
  -artifact_prefix="$root/build-sanitize/$target-" -print_final_stats=1 "$corpus" "$regress"

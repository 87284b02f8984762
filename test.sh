#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: every test in a process of its
# own, and the binaries labelled "whole" once more whole in one process (under the sanitizer,
# those binaries whole only).
#   ./test.sh              plain build (build/)
#   ./test.sh --sanitize   ASan + UBSan build (build-sanitize/)
#   ./test.sh --all        both, one after the other
#   extra arguments after -- go to ctest (e.g. ./test.sh -- -R Path)
# The time of each phase is printed at the end, also when one fails.
set -euo pipefail
cd "$(dirname "$0")"

presets=(default)
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) presets=(sanitize) ;;
    --all) presets=(default sanitize) ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: ./test.sh [--sanitize|--all] [-- ctest args]" >&2; exit 2 ;;
  esac
  shift
done

source "$(dirname "$0")/scripts/phases.sh"
phase "setup" ./scripts/setup.sh
export TZ=UTC
# Compiler cache keys relative to the checkout, so builds of other checkouts on this machine hit.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
jobs=$(nproc)
for preset in "${presets[@]}"; do
  # A build folder made with other compilers (the sanitizer build was GCC's) is configured afresh.
  phase "$preset: configure" bash -c "cmake --preset $preset >/dev/null 2>&1 || cmake --preset $preset --fresh >/dev/null"
  phase "$preset: build" cmake --build --preset "$preset" -j "$jobs"
  phase "$preset: tests" ctest --preset "$preset" -j "$jobs" "${ctest_args[@]}"
done

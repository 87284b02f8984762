#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the plain suite runs every test
# in a process of its own; the sanitizer suite runs the binaries labelled "whole" whole, in one
# process each (the rest test by test).
#   ./test.sh              plain build (build/)
#   ./test.sh --sanitize   ASan + UBSan build (build-sanitize/)
#   ./test.sh --all        both (the sanitizer build compiles beside the plain suite)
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
configure() {
  # A build folder made with other compilers (the sanitizer build was GCC's) is configured afresh.
  phase "$1: configure" bash -c "cmake --preset $1 >/dev/null 2>&1 || cmake --preset $1 --fresh >/dev/null"
}
if [ ${#presets[@]} -eq 2 ]; then
  configure default
  configure sanitize
  phase "default: build" cmake --build --preset default -j "$jobs"
  # The sanitizer build compiles at the lowest priority beside the plain suite, whose tests spend
  # much of their time waiting (program starts, mounts): the compiler takes the idle cores.
  log=build-sanitize/beside-tests.log
  started=$SECONDS
  setsid nice -n 19 cmake --build --preset sanitize -j "$jobs" >"$log" 2>&1 &
  build_pid=$!  # a process group of its own, stopped whole if the plain suite fails
  phase "default: tests (sanitize: build beside)" ctest --preset default -j "$jobs" "${ctest_args[@]}" \
    || { kill -- "-$build_pid" 2>/dev/null; exit 1; }
  finish_build() {
    local rc=0
    wait "$build_pid" || rc=$?
    echo "sanitizer build: $((SECONDS - started)) s in all"
    [ $rc -eq 0 ] || tail -n 60 "$log"
    return $rc
  }
  phase "sanitize: build (the rest)" finish_build
  phase "sanitize: tests" ctest --preset sanitize -j "$jobs" "${ctest_args[@]}"
else
  configure "${presets[0]}"
  phase "${presets[0]}: build" cmake --build --preset "${presets[0]}" -j "$jobs"
  phase "${presets[0]}: tests" ctest --preset "${presets[0]}" -j "$jobs" "${ctest_args[@]}"
fi

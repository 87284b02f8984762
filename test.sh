#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the plain suite runs every test
# in a process of its own; the sanitizer suite runs the binaries labelled "whole" whole, in one
# process each (the rest test by test).
#   ./test.sh              plain build (build/)
#   ./test.sh --sanitize   ASan + UBSan build (build-sanitize/)
#   ./test.sh --all        both (the sanitizer build compiles beside the plain suite)
#   --fuzz                 with --sanitize or --all: also every fuzz target for a fixed number of
#                          inputs (scripts/fuzz_all.sh), beside the sanitizer suite
#   extra arguments after -- go to ctest (e.g. ./test.sh -- -R Path)
# The time of each phase is printed at the end, also when one fails.
set -euo pipefail
cd "$(dirname "$0")"

presets=(default)
fuzz=0
ctest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) presets=(sanitize) ;;
    --all) presets=(default sanitize) ;;
    --fuzz) fuzz=1 ;;
    --) shift; ctest_args=("$@"); break ;;
    *) echo "usage: ./test.sh [--sanitize|--all] [--fuzz] [-- ctest args]" >&2; exit 2 ;;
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
# Work started at the lowest priority beside a test suite, whose tests spend much of their time
# waiting (program starts, mounts): it takes the idle cores. A process group of its own, stopped
# whole if the suite fails.
beside_pid=
beside_log=
beside_started=
beside() {
  beside_log=$1
  shift
  beside_started=$SECONDS
  setsid nice -n 19 "$@" >"$beside_log" 2>&1 &
  beside_pid=$!
}
stop_beside() {
  [ -z "$beside_pid" ] || kill -- "-$beside_pid" 2>/dev/null || true
}
finish_beside() {
  local rc=0
  wait "$beside_pid" || rc=$?
  beside_pid=
  echo "$((SECONDS - beside_started)) s in all (log: $beside_log)"
  [ $rc -eq 0 ] || tail -n 80 "$beside_log"
  return $rc
}
# Each suite runs one test more than there are cores: its tests spend part of their time waiting
# for program starts, mounts and windows, which with one test a core left a fifth of two cores idle.
suite() {
  phase "$1" ctest --preset "$2" -j "$((jobs + 1))" "${ctest_args[@]}" || { stop_beside; exit 1; }
}
sanitizer_tests() {
  if [ $fuzz -eq 1 ]; then
    beside build-sanitize/fuzz.log scripts/fuzz_all.sh
    suite "sanitize: tests (fuzz beside)" sanitize
    phase "fuzz (the rest)" finish_beside
    grep '^fuzz: ' build-sanitize/fuzz.log || true
  else
    suite "sanitize: tests" sanitize
  fi
}

if [ ${#presets[@]} -eq 2 ]; then
  configure default
  configure sanitize
  phase "default: build" cmake --build --preset default -j "$jobs"
  beside build-sanitize/build-beside-tests.log cmake --build --preset sanitize -j "$jobs"
  suite "default: tests (sanitize: build beside)" default
  phase "sanitize: build (the rest)" finish_beside
  sanitizer_tests
else
  configure "${presets[0]}"
  phase "${presets[0]}: build" cmake --build --preset "${presets[0]}" -j "$jobs"
  if [ "${presets[0]}" = sanitize ]; then sanitizer_tests; else suite "default: tests" default; fi
fi

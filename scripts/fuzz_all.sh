#!/usr/bin/env bash
# Runs every fuzz target of the sanitizer build for a fixed number of inputs from a fixed seed
# (the CI's check: unchanged code finds the same inputs), one after the other; prints each one's
# time and fails if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
rc=0
run() {
  local name=$1 runs=$2 script=$3 t0=$SECONDS
  echo "== fuzz: $name ($runs inputs)"
  env JX_FUZZ_RUNS="$runs" "$script" || { echo "fuzz: $name FAILED"; rc=1; }
  echo "fuzz: $name $((SECONDS - t0)) s"
}
# Quz archives over the seed corpus.
run quz 12000 quz/fuzz/run.sh
# Optical images: MDS, NRG, cue text and ISZ.
run optical 10000 modules/optical/fuzz/run.sh
# The RAR header walk.
run "rar walk" 10000 platform/sevenzip/fuzz/run.sh
# The member walk of an ISO image: its continuation areas, then libarchive.
run "iso walk" 1000 platform/sevenzip/fuzz/iso_run.sh
# The index engine: ZIP directories, index files.
run index 8000 platform/index/fuzz/run.sh
# JXModule's files: disk images, partition layouts, remote cache files, cue sheets, WAV files.
run modules 6000 modules/fuzz/run.sh
# The disc reader: ISO 9660 folders, Rock Ridge, zisofs.
run disc 2000 fsdrivers/discfs/fuzz/run.sh
exit $rc

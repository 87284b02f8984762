#!/usr/bin/env bash
# Builds and runs the Quz benchmark: quzbench [corpus MiB] [work folder].
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset default >/dev/null
cmake --build --preset default --target quzbench >/dev/null
exec build/bench/quz/quzbench "$@"

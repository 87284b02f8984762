#!/usr/bin/env bash
# Installs what is missing, builds, then runs the main program with the given arguments.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
dist=build/dist
if [ -x "$dist/JextorDriver" ]; then
  exec "$dist/JextorDriver" "$@"
fi
echo "The main program is not built yet. The build produced, in $dist:"
(cd "$dist" && find . -type f | sort | sed 's|^\./|  |')
echo "Run the tests with ./test.sh."

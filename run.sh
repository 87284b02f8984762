#!/usr/bin/env bash
# Installs what is missing, builds, then runs the main program with the given arguments.
#   ./run.sh --install [PREFIX]     builds and installs into PREFIX/lib/jextor (default ~/.local)
#   ./run.sh --uninstall [PREFIX]   runs the installed uninstall.sh
set -euo pipefail
# A relative PREFIX is taken from the caller's folder.
prefix=${2:-$HOME/.local}
case "$prefix" in /*) ;; *) prefix=$PWD/$prefix ;; esac
cd "$(dirname "$0")"
if [ "${1:-}" = "--uninstall" ]; then
  if [ ! -x "$prefix/lib/jextor/uninstall.sh" ]; then
    echo "uninstall: nothing installed in $prefix/lib/jextor" >&2
    exit 1
  fi
  exec "$prefix/lib/jextor/uninstall.sh"
fi
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
if [ "${1:-}" = "--install" ]; then
  exec setup/install.sh build "$prefix"
fi
dist=build/dist
if [ -x "$dist/JextorDriver" ]; then
  exec "$dist/JextorDriver" "$@"
fi
echo "The main program is not built yet. The build produced, in $dist:"
(cd "$dist" && find . -type f | sort | sed 's|^\./|  |')
echo "Run the tests with ./test.sh."

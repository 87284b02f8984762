#!/usr/bin/env bash
# The ISO walk fuzz target over small images made by genisoimage: Rock Ridge (with a folder deep
# enough to be relocated and a link), Rock Ridge with Joliet, and plain ISO 9660.
#   platform/sevenzip/fuzz/iso_run.sh [seconds=30] [corpus folder (kept between runs)]
set -euo pipefail
cd "$(dirname "$0")/../../.."
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
tree=$seeds/tree
mkdir -p "$tree/a/b/c/d/e/f/g/h/i"
echo deep > "$tree/a/b/c/d/e/f/g/h/i/deep.txt"
echo plain > "$tree/plain.txt"
ln -s plain.txt "$tree/link"
genisoimage -quiet -R -o "$seeds/rr.iso" "$tree"
genisoimage -quiet -R -J -o "$seeds/rr-joliet.iso" "$tree"
genisoimage -quiet -o "$seeds/plain.iso" "$tree"
rm -rf "$tree"
exec scripts/fuzz_target.sh iso_walk_fuzz build-sanitize/platform/sevenzip/fuzz/iso_walk_fuzz "$seeds" 400000 "${1:-30}" "${2:-}"

#!/usr/bin/env bash
# The installer's part: puts the built tree into PREFIX/lib/jextor, links PREFIX/bin/JextorDriver,
# writes the uninstall key and runs Rennick's steps as an installer runs them (elevated).
#   setup/install.sh BUILD_DIR [PREFIX]      (PREFIX defaults to ~/.local)
# Installing again updates. Refuses (exit 1, nothing changed) while a program of the folder runs,
# when the uninstall key names another folder, or when the folder exists without the key.
set -euo pipefail
build=$(cd "$1" && pwd)
prefix=${2:-$HOME/.local}
# The folders this install makes (PREFIX and the missing ones above it, PREFIX/lib, PREFIX/bin,
# the layer's data folder), deepest first: the uninstall takes out these and the empty folders
# inside them, and never one that was there before.
made=()
p=$(realpath -m -s "$prefix")
for sub in bin lib; do [ -e "$p/$sub" ] || made+=("$p/$sub"); done
while [ ! -e "$p" ]; do
  made+=("$p")
  p=$(dirname "$p")
done
# The layer's drive C: folder (the driver file) and the data folder above it, when missing.
p=$(realpath -m -s "${XDG_DATA_HOME:-$HOME/.local/share}/jextor")
while [ ! -e "$p" ]; do
  made+=("$p")
  p=$(dirname "$p")
done
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
folder=$prefix/lib/jextor
record=$folder/.made-folders
key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Jextor Driver_is1'
jxreg=$build/dist/tools/jxreg

# The Windows form of a native path: Z: is /.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# Pids of the processes whose program lies in the folder. One find reads every program link: a
# readlink per process took a minute on a busy machine.
running_in() {
  local dir=$1 p exe
  while IFS=' ' read -r p exe; do
    case "$exe" in "$dir"/*) echo "${p#/proc/}" ;; esac
  done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -path '/proc/[0-9]*' -printf '%h %l\n' 2>/dev/null || true)
}

if [ -n "$(running_in "$folder")" ]; then
  echo "install: a program of $folder is running; close it first" >&2
  exit 1
fi
named=$("$jxreg" get "$key" "Inno Setup: App Path" 2>/dev/null) || named=
if [ -n "$named" ] && [ "$named" != "$(winpath "$folder")" ]; then
  echo "install: Jextor Driver is installed in $named; uninstall it first" >&2
  exit 1
fi
if [ -z "$named" ] && [ -e "$folder" ]; then
  echo "install: $folder exists but is not an installation of Jextor Driver" >&2
  exit 1
fi

earlier=
[ -f "$record" ] && earlier=$(cat "$record")
cmake --install "$build" --prefix "$prefix" >/dev/null
# An update keeps what the first install made.
{
  if [ ${#made[@]} -gt 0 ]; then printf '%s\n' "${made[@]}"; fi
  if [ -n "$earlier" ]; then printf '%s\n' "$earlier"; fi
} >"$record"
mkdir -p "$prefix/bin"
ln -sfn "$folder/JextorDriver" "$prefix/bin/JextorDriver"

export JEXTOR_ADMIN=1
"$folder/tools/jxreg" set "$key" "Inno Setup: App Path" REG_SZ "$(winpath "$folder")"
question="A new version of the Jextor Driver virtual drive driver replaces the installed one. The computer must restart for it. Restart now?"
if ! "$folder/Rennick" /InstallDriver1 "$question"; then
  echo "install: the driver service is not in place yet; JextorDriver installs it when it next starts" >&2
fi
"$folder/Rennick" /InstallSetFileAssociate "$(winpath "$folder")\\"
echo "installed in $folder"

#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Idempotent: does nothing (and prints nothing) when all is present.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git lld
  # tests
  googletest libgtest-dev libgmock-dev strace
  # stacks of a program a test found stuck
  gdb
  # archive formats, compression, crypto
  p7zip-full 7zip libarchive-dev liblzma-dev libssl-dev zlib1g-dev libbz2-dev libpng-dev
  # index of mounted archives: decoded chunks, WIM chunks
  libzstd-dev libwim-dev
  # audio tracks
  libflac++-dev libwavpack-dev libavformat-dev libavcodec-dev
  # network, mounts, windows
  libcurl4-openssl-dev libfuse3-dev fuse3 qt6-base-dev
  # fixture tools
  qemu-utils genisoimage xorriso dosfstools mtools ntfs-3g flac wavpack python3 xdg-utils fdisk
  libarchive-tools wimtools zip unzip cpio acl
  # WIM chunks of mounted images
  libwim-dev
  # optical images: UDF and BIN fixtures
  udftools bchunk
  # disc readers jxdisc was measured against (bench/disc_readers.sh)
  fuseiso
  # disk volumes the kernel cannot mount, through their FUSE drivers; exFAT fixtures and checker
  fusefat fuse2fs exfat-fuse exfatprogs
  e2fsprogs
  # pictures of the windows (tools/ui_shots.sh)
  xvfb
  # benchmarks: fio, nbdfuse, perf (profiles of a request); FUSE archive readers to compare archive drives with
  fio libnbd-bin linux-perf fuse-zip archivemount squashfs-tools squashfuse
  # load tests: a CPU load beside the drives
  stress-ng
  # Quz: reference reader in the tests, fuzz target
  python3-cryptography clang libfuzzer-14-dev libclang-rt-14-dev
  # remote Quz archives: FTP server of the tests
  python3-pyftpdlib
  # installation: desktop and MIME databases of the file-association mirror, checked with gio
  desktop-file-utils shared-mime-info libglib2.0-bin xdg-utils
  # shell bridge: GIO for the emblems (metadata daemon on a session bus), the file managers' files checked
  libglib2.0-dev gvfs gvfs-daemons dbus libxml2-utils
  # the real program's windows under a virtual X server, driven and photographed by the tests
  xvfb xdotool imagemagick openbox x11-utils
)

# One query for all: one per package read dpkg's whole status file each time (about 12 CPU-seconds).
declare -A installed=()
while read -r name want ok state; do
  [ "$want $ok $state" = "install ok installed" ] && installed[${name%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

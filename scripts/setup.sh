#!/usr/bin/env bash
# Installs on a Debian machine whatever the build lacks; does nothing when all is there.
# Usage: scripts/setup.sh [cross]
#   cross: also what runs the builds as other processors and architectures
#   (qemu-user, the aarch64 cross g++, and FFTW and GoogleTest for arm64).
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/common.sh"
need dpkg-query
missing=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# clang, its runtime libraries (libFuzzer) and its OpenMP runtime (libomp)
# build the fuzz targets and the clang build of the project.
# bindfs (with fuse3's fusermount3), e2fsprogs, btrfs-progs and xfsprogs
# make the file systems the keeping's tests mount: FUSE mounts, ext4 with
# 128-byte inodes, btrfs, xfs; openssh-server, openssh-client and sshfs an
# sshfs mount over an sshd of the test's own on 127.0.0.1.
pkgs=(g++ cmake make libgtest-dev libfftw3-dev pkg-config clang libclang-rt-dev libomp-dev bindfs fuse3 e2fsprogs
      btrfs-progs xfsprogs openssh-server openssh-client sshfs)
if [ "${1:-}" = cross ]; then
  pkgs+=(qemu-user g++-aarch64-linux-gnu libfftw3-dev:arm64 libgtest-dev:arm64 libstdc++6:arm64 libgomp1:arm64)
fi
for p in "${pkgs[@]}"; do
  have_pkg "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || die "installing ${missing[*]} needs root or sudo"
    SUDO="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  if [ "${1:-}" = cross ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi

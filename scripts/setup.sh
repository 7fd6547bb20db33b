#!/usr/bin/env bash
# Installs on a Debian machine whatever the build lacks; does nothing when all is there.
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# clang, its runtime libraries (libFuzzer) and its OpenMP runtime (libomp)
# build the fuzz targets and the clang build of the project.
for p in g++ cmake make libgtest-dev libfftw3-dev pkg-config clang libclang-rt-dev libomp-dev; do
  have_pkg "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${need[@]}"
fi

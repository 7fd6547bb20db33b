#!/usr/bin/env bash
# Builds and runs every benchmark (bench/*.cpp), each printing its own ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
for src in bench/*.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  echo "== $name"
  "build/bench/$name" "$@"
done

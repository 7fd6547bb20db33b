#!/usr/bin/env bash
# Sets up the machine, builds the programs and runs the main job on a small
# built-in example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
echo "Built. No program exists yet to run an example with."

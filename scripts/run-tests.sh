#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test.
# Usage: scripts/run-tests.sh [build directory, default build]; the compiler
# is the one CC and CXX name when the directory is first configured, e.g.
#   CC=clang-14 CXX=clang++-14 scripts/run-tests.sh build-clang
# WEMVA_WERROR=ON (CI) makes any warning of the compiler, its driver or the
# linker fail the build (cmake/warnings.cmake); the directory keeps it.
# WEMVA_CTEST_EXCLUDE, where set, is a regular expression of tests left out.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
build=${1:-build}
scripts/setup.sh
need cmake ctest objdump
jobs=$(nproc)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release ${WEMVA_WERROR:+-DWEMVA_WERROR=$WEMVA_WERROR} >/dev/null
cmake --build "$build" -j"$jobs"
# Single-precision results are fixed to the operation: no fused multiply-add
# may appear in the project's own objects, whatever instruction set a
# function is cloned for (-ffp-contract=off does not stop every pattern).
mapfile -d '' objects < <(find "$build/lib" "$build/source" -name '*.o' -path '*CMakeFiles*' -print0)
[ ${#objects[@]} -gt 0 ] || die "no object files in $build/lib or $build/source"
fused=$(printf '%s\0' "${objects[@]}" | xargs -0 objdump -d --no-show-raw-insn |
        { grep -cE '\bv?f(n)?m(add|sub)' || true; }) || die "objdump cannot disassemble the objects of $build"
if [ "$fused" != 0 ]; then
  echo "fused multiply-add instructions in the project's objects: $fused"
  exit 1
fi
# Code for a wider instruction set only where a resolver picks it on a
# processor that has it: the build runs on any x86-64 processor.
scripts/check-isa.sh "$build"
ctest --test-dir "$build" --no-tests=error --output-on-failure -j"$jobs" ${WEMVA_CTEST_EXCLUDE:+-E "$WEMVA_CTEST_EXCLUDE"}

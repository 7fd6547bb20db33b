#!/usr/bin/env bash
# Builds the project for 64-bit ARM with Debian's cross g++ (the arm64
# packages of FFTW and GoogleTest, cmake/aarch64-linux-gnu.cmake) and runs,
# under qemu-aarch64, its per-slice kernel and library tests and the digests
# of its vector math, line steps and imaging condition (the same bits as an
# x86-64 build's, when one is given).
# Usage: scripts/run-aarch64.sh [aarch64 build directory, default
#        build-aarch64] [x86-64 build directory to compare with]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
scripts/setup.sh cross
need cmake ctest qemu-aarch64
build=${1:-build-aarch64}
native=${2:-}
if [ -n "$native" ] && [ ! -x "$native/source/kro/src/vmath_digest" ]; then
  die "no x86-64 build to compare with in $native (no source/kro/src/vmath_digest)"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  ${WEMVA_WERROR:+-DWEMVA_WERROR=$WEMVA_WERROR} >/dev/null
cmake --build "$build" -j"$(nproc)" --target kro_tests olk_tests vak_tests vak3d_tests vmath_digest
build=$(cd "$build" && pwd)
# Threads that wait sleep: spinning ones take the emulator's time.
export OMP_NUM_THREADS=2 OMP_WAIT_POLICY=passive
status=0
fail() { echo "FAILED: $*"; status=1; }

# The vector math, the finite-difference line steps and the imaging
# condition give the same bits as on x86-64 (what goes through FFTs follows
# FFTW's plans and codelets).
promised='^(vmath|impfd lines|foufd lines|imgcon) digest'
digest=$(qemu-aarch64 "$build/source/kro/src/vmath_digest" | grep -E "$promised") ||
  die "vmath_digest printed no digest under qemu-aarch64"
echo "aarch64: $(wc -l <<<"$digest") digests of the vector math, line steps and imaging"
if [ -n "$native" ]; then
  if [ "$("$native/source/kro/src/vmath_digest" | grep -E "$promised")" = "$digest" ]; then
    echo "aarch64: the same bits as the x86-64 build's"
  else
    fail "the bits differ from the x86-64 build's"
  fi
fi

# The per-slice kernels (extrapolation steps and their adjoints, imaging,
# scattering, reference velocities, FFT wrappers, vector math) and the
# library's data-set, parameter, format and window code. CTest runs each
# under the emulator; the programs a test starts run under it too.
suites=(VectorMath PhaseShiftStep SplitStepStep FdLineSolver ImplicitFd FourierFd FdSteps FdLineSteps
        FdSolverForms FfdSystemForms FdSystemForms ExtrapolatorAdjoints 'Imgcon[A-Za-z]*' 'Born[A-Za-z]*'
        MultiReferenceStep ReferenceVelocities Fft HescptSlice LateralTapers InterpolatingStep
        QuantileReferences VelocityBounds FArray FixStr ParameterStore ParameterTables Formats RawIo
        Window WindowDataSet VakArrays HistoryFormat DataName ConsoleLine MemoryBlocks
        Vak3dAxes Vak3dDesc Vak3dKeys Vak3dRecords Vak3dReorder)
# A suite renamed or gone fails here, not as a pass over fewer tests.
ctest_each "$build" "${suites[@]}"
all=$(IFS='|'; echo "${suites[*]}")
WEMVA_TEST_EMULATOR=$(command -v qemu-aarch64) \
  ctest --test-dir "$build" -R "^($all)\\." --no-tests=error --output-on-failure -j"$(nproc)" --timeout 900 ||
  fail "aarch64 tests"
[ "$status" -eq 0 ] && echo "run-aarch64: all passed" || echo "run-aarch64: failed"
exit "$status"

#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer) and runs each for the given
# number of seconds (default 600) on the corpus in fuzz/corpus/<target>.
# New inputs collect in build-fuzz/corpus/<target>; a crashing input is kept
# in build-fuzz/crashes/ and ends the run with a failure.
#   scripts/fuzz.sh [seconds] [target...]
# targets: par words history datapath vak3d names (par reads par files, vak3d
# and names open data sets, in a private directory; a shell pipeline reached
# from them is a finding).
# The build warns as the project's does; WEMVA_WERROR=ON (CI) makes any
# warning fail it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
source scripts/common.sh
seconds=${1:-600}
shift || true
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || die "the seconds must be a whole number above 0, not '$seconds'"
all=(par words history datapath vak3d names)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [[ " ${all[*]} " == *" $t "* ]] || die "no fuzz target '$t' (targets: ${all[*]})"
done
scripts/setup.sh
need cmake clang clang++
cmake -S fuzz -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  ${WEMVA_WERROR:+-DWEMVA_WERROR=$WEMVA_WERROR} >/dev/null
# The build's output is shown when it fails or warns.
mkdir -p build-fuzz
cmake --build build-fuzz -j"${FUZZ_JOBS:-$(nproc)}" > build-fuzz/build.log 2>&1 || { cat build-fuzz/build.log; exit 1; }
grep 'warning:' build-fuzz/build.log || true
mkdir -p build-fuzz/crashes
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== fuzz_$t: ${seconds} s"
  # Leak reports are off: a fatal end (an exception here) can leave behind
  # what the process end would have taken. Memory stays bounded all the same:
  # every target releases the names and values an input stored.
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "build-fuzz/fuzz_$t" "build-fuzz/corpus/$t" "fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 -detect_leaks=0 \
    -artifact_prefix="build-fuzz/crashes/$t-" -print_final_stats=1 2>"build-fuzz/fuzz_$t.log" ||
    { tail -n 60 "build-fuzz/fuzz_$t.log"; echo "fuzz_$t failed (see build-fuzz/crashes/)"; exit 1; }
  grep -E '^stat::number_of_executed_units|^Done' "build-fuzz/fuzz_$t.log" || true
  # A target that ran no input checked nothing.
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "build-fuzz/fuzz_$t.log")
  [ "${units:-0}" -gt 0 ] || die "fuzz_$t ran no input (see build-fuzz/fuzz_$t.log)"
done

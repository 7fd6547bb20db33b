#!/usr/bin/env bash
# Builds and runs every benchmark (bench/*.cpp), each printing its own ratios.
#
#   bench/run.sh [seconds per measurement]
#   bench/run.sh --compare [rounds [size]]
#
# --compare runs bench_kernels in the g++ build (build) and in the clang build
# (build-clang) in turn, rounds times (default 3), and prints per row the best
# value of each build at size x size (default 256) and their ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

# The compiler a build directory was configured with (GNU, Clang, ...).
compiler_of() {
  sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")$/\1/p' "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null | head -n1
}

if [ "${1:-}" = --compare ]; then
  rounds=${2:-3}
  size=${3:-256}
  if ! [[ "$rounds" =~ ^[1-9][0-9]*$ && "$size" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: bench/run.sh --compare [rounds [size]]" >&2
    exit 2
  fi
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release >/dev/null
  for pair in build:GNU build-clang:Clang; do
    dir=${pair%%:*} want=${pair#*:}
    got=$(compiler_of "$dir")
    if [ "$got" != "$want" ]; then
      echo "bench/run.sh: $dir is a ${got:-unknown} build, not a $want one" >&2
      exit 1
    fi
    cmake --build "$dir" -j"$(nproc)" --target bench_kernels
  done
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
  for ((r = 1; r <= rounds; ++r)); do
    echo "round $r of $rounds" >&2
    build/bench/bench_kernels >"$out/gnu.$r"
    build-clang/bench/bench_kernels >"$out/clang.$r"
  done
  # Table rows: the piece (62 columns), its unit, one value per size, the
  # target; the header names the sizes.
  awk -v size="${size}x${size}" -v rounds="$rounds" '
    FNR == 1 { col = 0 }
    /^piece / {
      col = 0
      for (i = 3; i <= NF; ++i) if ($i == size) col = i - 2
      next
    }
    col && length($0) > 62 {
      name = substr($0, 1, 62)
      sub(/ +$/, "", name)
      split(substr($0, 63), f, " ")
      v = f[1 + col] + 0
      key = (FILENAME ~ /\/gnu\.[0-9]+$/) ? "g" : "c"
      if (!(name in unit)) { order[++n] = name; unit[name] = f[1] }
      if (!((key, name) in best) || v < best[key, name]) best[key, name] = v
    }
    END {
      if (!n) { print "bench/run.sh: no column " size " in the benchmark output" > "/dev/stderr"; exit 1 }
      printf "bench_kernels at %s, one thread, best of %d runs of each build (lower is better)\n", size, rounds
      printf "%-62s %6s %10s %10s %9s\n", "piece", "unit", "g++", "clang", "clang/g++"
      for (i = 1; i <= n; ++i) {
        k = order[i]
        fmt = unit[k] == "s" ? "%-62s %6s %10.2e %10.2e %9.2f\n" : "%-62s %6s %10.3f %10.3f %9.2f\n"
        printf fmt, k, unit[k], best["g", k], best["c", k], best["c", k] / best["g", k]
      }
    }' "$out"/gnu.* "$out"/clang.*
  exit 0
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
for src in bench/*.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  echo "== $name"
  "build/bench/$name" "$@"
done

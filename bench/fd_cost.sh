#!/usr/bin/env bash
# The instructions one impfd or foufd step takes, under cachegrind, in two
# builds side by side (their bench_fd_step; to measure an older commit, copy
# bench_fd_step.cpp and bench_slice.h into its bench/ and build it there):
#
#   bench/fd_cost.sh NEW_BUILD OLD_BUILD [sizes...]
#
# Per size, oper and direction: each build's count for 30 steps less its
# count for 10, over 20, and their ratio new / old. Both read one FFTW
# wisdom file, planned by a run of the new build outside cachegrind, so that
# they transform alike and as a run would. Deterministic for given plans,
# unlike the clock on a shared machine; it counts no cache misses.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: bench/fd_cost.sh NEW_BUILD OLD_BUILD [sizes...]" >&2
  exit 2
fi
new=$1/bench/bench_fd_step old=$2/bench/bench_fd_step
shift 2
sizes=${*:-256 512}
command -v valgrind >/dev/null || { echo "fd_cost.sh: valgrind is needed" >&2; exit 2; }
for b in "$new" "$old"; do [ -x "$b" ] || { echo "fd_cost.sh: no $b" >&2; exit 2; }; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count() {  # binary oper n steps dir -> instructions
  valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null \
    "$1" "$2" "$3" "$4" "$5" "$work/wisdom" 2>&1 >/dev/null |
    awk '/I *refs:/ { gsub(",", "", $NF); print $NF }'
}
printf "%-6s %5s %-4s %12s %12s %6s\n" oper n dir new old ratio
for n in $sizes; do
  for oper in impfd foufd; do
    for dir in fwd adj; do
      "$new" "$oper" "$n" 10 "$dir" "$work/wisdom" >/dev/null  # the plans made once, natively
      a=$(( ($(count "$new" "$oper" "$n" 30 "$dir") - $(count "$new" "$oper" "$n" 10 "$dir")) / 20 ))
      b=$(( ($(count "$old" "$oper" "$n" 30 "$dir") - $(count "$old" "$oper" "$n" 10 "$dir")) / 20 ))
      awk -v o="$oper" -v n="$n" -v d="$dir" -v a="$a" -v b="$b" \
        'BEGIN { printf "%-6s %5d %-4s %12d %12d %6.3f\n", o, n, d, a, b, a / b }'
    done
  done
done

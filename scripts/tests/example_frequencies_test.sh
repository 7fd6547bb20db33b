#!/usr/bin/env bash
# The example's wavetomo runs, and the README's tomo.par, read the frequency
# axis in the unit example_survey modelled its data in (hertz): the
# example's tomadj output equals that of a run on the same data whose
# frequency axes are given in radians per second. Runs the example command
# on the built programs (the build directory, first argument), from a copy
# of scripts/ with set-up and CMake stubbed.
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: example_frequencies_test.sh BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The clone is the work directory itself: the runs' datapath= words stay
# within the library's 255 characters under a long TMPDIR.
top=$work
mkdir -p "$top/scripts" "$work/stubs"
cp "$src"/run-example.sh "$src"/example-files.sh "$top/scripts/"
printf '#!/bin/sh\nexit 0\n' > "$top/scripts/setup.sh"
printf '#!/bin/sh\nexit 0\n' > "$work/stubs/cmake"
chmod +x "$top/scripts/setup.sh" "$work/stubs/cmake"
ln -s "$build" "$top/build-example"

PATH="$work/stubs:$PATH" bash "$top/scripts/run-example.sh" > "$work/example.log" 2>&1 ||
  fail "the example failed: $(tail -5 "$work/example.log")"
run=$top/example-run
cd "$run" || fail "no example directory"

# The receiver and source data with their frequency axis (axis 3) in rad/s:
# the same data files, o3 and d3 times 2 pi (a later entry wins).
for h in encoded crec; do
  o3=$(sed -n 's/^[[:space:]]*o3=\([^[:space:]]*\).*/\1/p' "$h.H" | tail -1)
  d3=$(sed -n 's/^[[:space:]]*d3=\([^[:space:]]*\).*/\1/p' "$h.H" | tail -1)
  [ -n "$o3" ] && [ -n "$d3" ] || fail "no frequency axis in $h.H"
  { cat "$h.H"; awk -v o="$o3" -v d="$d3" 'BEGIN { pi = atan2(0, -1); printf "\t\to3=%.9g d3=%.9g\n", 2 * pi * o, 2 * pi * d }'; } \
    > "$h-rad.H"
done

source "$top/scripts/example-files.sh"
wavetomo=$build/source/kro/wavetomo/wavetomo
"$wavetomo" "${example_wavetomo_words[@]}" radian=y mode=tomadj bIllumBal=y csou=encoded-rad.H crec=crec-rad.H \
  bvel=bvel.H dimg=dimg.H dvel=dvel-rad.H srIl=srIl-rad.H datapath="$run/" 2> "$work/rad.log" ||
  fail "the run in rad/s failed: $(tail -3 "$work/rad.log")"

# The README's parameter file and its tomadj run with memchk=n.
sed -n "/^    cat > tomo.par <<'EOF'$/,/^    EOF$/p" "$src/../README.md" | sed '1d;$d;s/^    //' > tomo.par
[ -s tomo.par ] || fail "no tomo.par in README.md"
"$wavetomo" par=tomo.par mode=tomadj dimg=dimg.H dvel=dv.H datapath="$run/" memchk=n 2> "$work/readme.log" ||
  fail "the README's run failed: $(tail -3 "$work/readme.log")"

# Largest difference of two real data sets against the largest magnitude of
# the second; "differ" when it is above 1e-3 or the sizes differ.
compare() {  # data file, reference data file
  paste <(od -An -v -tf4 --endian=big -w4 "$1") <(od -An -v -tf4 --endian=big -w4 "$2") |
    awk 'NF != 2 { bad = 1 } { d = $1 - $2; if (d < 0) d = -d; if (d > dm) dm = d; m = $2 < 0 ? -$2 : $2; if (m > mm) mm = m }
         END { if (bad || NR == 0 || mm == 0 || dm > 1e-3 * mm) print "differ"; else print "same" }'
}
[ "$(compare dvel.H@ dvel-rad.H@)" = same ] ||
  fail "the example's tomadj (scripts/run-example.sh) does not read its frequencies in hertz"
[ "$(compare dv.H@ dvel-rad.H@)" = same ] ||
  fail "the README's tomo.par does not read the example's frequencies in hertz"
echo "ok"

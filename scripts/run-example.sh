#!/usr/bin/env bash
# Sets up the machine, builds the programs and runs the main job on a small
# built-in example. WEMVA_WERROR=ON (CI): any warning of the build fails it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh
# Its own build directory, without tests and benchmarks: the three programs
# and the tool that writes the example survey only.
bin="$top/build-example"
cmake -S . -B "$bin" -DCMAKE_BUILD_TYPE=Release -DWEMVA_TESTS=OFF \
  ${WEMVA_WERROR:+-DWEMVA_WERROR=$WEMVA_WERROR} >/dev/null
cmake --build "$bin" -j"$(nproc)" --target wavetomo stepdir shotrand example_survey

# The example's data sets in example-run: a second run renews them and keeps
# every other file there (the user's own work beside them).
run="$top/example-run"
source "$top/scripts/example-files.sh"
renew_example_dir "$run"
cd "$run"

# A source spectrum of 8 frequencies (5 to 12 Hz) as an "xdr_float" data set:
# complex values (1, 0), (0.5, 0.5), ... written as big-endian floats.
: > spectrum.H@
for v in '\x3f\x80\x00\x00\x00\x00\x00\x00' '\x3f\x00\x00\x00\x3f\x00\x00\x00' \
         '\x00\x00\x00\x00\x3f\x80\x00\x00' '\xbf\x00\x00\x00\x3f\x00\x00\x00' \
         '\xbf\x80\x00\x00\x00\x00\x00\x00' '\xbf\x00\x00\x00\xbf\x00\x00\x00' \
         '\x00\x00\x00\x00\xbf\x80\x00\x00' '\x3f\x00\x00\x00\xbf\x00\x00\x00'; do
  printf "$v" >> spectrum.H@
done
cat > spectrum.H <<HIST
		n1=8
		d1=1
		o1=5
		esize=8
		in="$run/spectrum.H@"
		data_format="xdr_float"
HIST

# The survey of the wavetomo runs: 16 x 8 receivers 20 m apart from (10, 10),
# two shot positions; shotrand encodes the spectrum at every receiver.
echo "== shotrand: 16 x 8 receivers, 2 x 1 shots, seed 2027"
"$bin/source/utils/src/shotrand" soufnc=spectrum.H output=encoded.H \
  ngx=16 dgx=20 ogx=10 ngy=8 dgy=20 ogy=10 nsx=2 dsx=120 osx=100 nsy=1 dsy=1 osy=80 \
  iseed=2027 datapath="$run/"
echo "== history of the output ($run/encoded.H)"
cat encoded.H
echo "== data: $(wc -c < encoded.H@) bytes in $run/encoded.H@ (16*8*8*2*1 complex samples of 8 bytes)"

# Two gradient cubes of 3 x 2 x 2 samples on a velocity grid as "xdr_float"
# data sets: big-endian floats, x fastest.
gradient() {  # name, then the twelve samples as printf escapes
  local name=$1; shift
  : > "$name.H@"
  for v in "$@"; do printf "$v" >> "$name.H@"; done
  cat > "$name.H" <<HIST
		n1=3
		d1=25
		o1=0
		n2=2
		d2=25
		o2=0
		n3=2
		d3=10
		o3=0
		in="$run/$name.H@"
		data_format="xdr_float"
HIST
}
# 1, -2, 0.5, 0, 3, -1, 2, 0.25, -0.5, 1, 0, 4
gradient grad0 '\x3f\x80\x00\x00' '\xc0\x00\x00\x00' '\x3f\x00\x00\x00' '\x00\x00\x00\x00' \
               '\x40\x40\x00\x00' '\xbf\x80\x00\x00' '\x40\x00\x00\x00' '\x3e\x80\x00\x00' \
               '\xbf\x00\x00\x00' '\x3f\x80\x00\x00' '\x00\x00\x00\x00' '\x40\x80\x00\x00'
# 2, -1, 0.5, 1, 4, -1, 1, 0.5, -1, 2, 0.25, 3
gradient grad1 '\x40\x00\x00\x00' '\xbf\x80\x00\x00' '\x3f\x00\x00\x00' '\x3f\x80\x00\x00' \
               '\x40\x80\x00\x00' '\xbf\x80\x00\x00' '\x3f\x80\x00\x00' '\x3f\x00\x00\x00' \
               '\xbf\x80\x00\x00' '\x40\x00\x00\x00' '\x3e\x80\x00\x00' '\x40\x40\x00\x00'

stepdir="$bin/source/kro/src/stepdir"
echo "== stepdir sdstep: first direction from grad0"
"$stepdir" method=sdstep grdo=grad0.H srch=direction.H datapath="$run/"
echo "== stepdir cgstep: new direction from grad0 (previous) and grad1 (current)"
"$stepdir" method=cgstep grdo=grad0.H grdp=grad1.H srch=direction.H datapath="$run/"
echo "== search direction: history $run/direction.H, data $run/direction.H@ ($(wc -c < direction.H@) bytes)"
cat direction.H
echo "== grad0.H@ now holds the current gradient (a copy of grad1.H@): $(cmp -s grad0.H@ grad1.H@ && echo yes || echo no)"

# ---- wavetomo on the encoded survey -----------------------------------------

# The data file of a history (its last in= entry).
data_of() { sed -n 's/.*[[:space:]]in="\([^"]*\)".*/\1/p' "$1" | tail -1; }

# Axes (last n, d, o of each axis in the history) and the range of the
# values of a data set: min and max of a real one, the largest magnitude of
# a complex one.
describe() {  # history, "real" or "complex", what it holds
  local h=$1 kind=$2 what=$3 data
  data=$(data_of "$h")
  echo "-- $what"
  echo "   history $run/$h, data $data ($(wc -c < "$data") bytes)"
  awk -F= '/^[ \t]*[ndo][1-7]=/ { k = $1; gsub(/[ \t]/, "", k); v[k] = $2 }
           /^[ \t]*label[1-7]=/ { k = $1; gsub(/[ \t]/, "", k); v[k] = $2 }
           END { for (i = 1; i <= 7; i++) if (("n" i) in v)
                   printf "   axis %d: n=%s d=%s o=%s %s\n", i, v["n" i], v["d" i], v["o" i], v["label" i] }' "$h"
  if [ "$kind" = real ]; then
    od -An -v -tf4 --endian=big "$data" | awk '{ for (i = 1; i <= NF; i++) { if (n++ == 0 || $i < lo) lo = $i; if (n == 1 || $i > hi) hi = $i } }
      END { printf "   values: min %g, max %g\n", lo, hi }'
  else
    od -An -v -tf4 --endian=big "$data" | awk '{ for (i = 1; i < NF; i += 2) { a = sqrt($i * $i + $(i + 1) * $(i + 1)); if (a > m) m = a } }
      END { printf "   values: largest magnitude %g\n", m }'
  fi
}

echo "== example_survey: velocity, image perturbation and reflected data on the shotrand geometry"
"$bin/source/kro/wavetomo/example_survey" csou=encoded.H bvel=bvel.H dimg=dimg.H crec=crec.H \
  datapath="$run/"
describe bvel.H real "background velocity bvel (x, y, z in m; m/s): a gradient with a slow lens"
describe dimg.H real "image perturbation dimg (offset x, offset y, x, y, z): moveout at 200 m depth"
describe crec.H complex "receiver data crec (receiver x, y, frequency in Hz, shot x, y)"

wavetomo="$bin/source/kro/wavetomo/wavetomo"
# Shared settings (scripts/example-files.sh) and data sets.
common=("${example_wavetomo_words[@]}"
        csou=encoded.H crec=crec.H bvel=bvel.H srIl=srIl.H datapath="$run/")

# One run with its standard error in a log; a run that fails or ends without
# the end banner shows the log's end.
run_wavetomo() {  # log, then the words of the command line
  local log=$1; shift
  if ! "$wavetomo" "$@" 2> "$log" || ! grep -q 'Finished!!!' "$log"; then
    echo "   wavetomo failed; the end of $run/$log:"
    tail -20 "$log"
    exit 1
  fi
  tail -3 "$log" | sed 's/^/   /'
}

echo "== wavetomo tomadj: image perturbation dimg.H to velocity perturbation dvel.H (log: $run/tomadj.log)"
run_wavetomo tomadj.log mode=tomadj bIllumBal=y dimg=dimg.H dvel=dvel.H "${common[@]}"
echo "   $(grep -c 'vrefs by quantile:' tomadj.log) reference lists printed (four references per depth slice)"
describe dvel.H real "velocity perturbation dvel (x, y, z of bvel)"
describe srIl.H real "source illumination srIl (x, y, z of bvel)"

echo "== wavetomo tomfwd: velocity perturbation dvel.H to image perturbation dimg-fwd.H (log: $run/tomfwd.log)"
run_wavetomo tomfwd.log mode=tomfwd dvel=dvel.H dimg=dimg-fwd.H nhx=3 dhx=10 ohx=-10 "${common[@]}"
describe dimg-fwd.H real "image perturbation dimg-fwd (offset x, offset y, x, y, z on the velocity grid)"

#!/usr/bin/env bash
# Sets up the machine, builds the programs and runs the main job on a small
# built-in example.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"

run="$top/example-run"
rm -rf "$run"
mkdir -p "$run"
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

echo "== shotrand: 4 x 3 receivers, 2 x 2 shots, seed 2027"
"$top/build/source/utils/src/shotrand" soufnc=spectrum.H output=encoded.H \
  ngx=4 dgx=25 ngy=3 dgy=25 nsx=2 dsx=100 nsy=2 dsy=100 iseed=2027 datapath="$run/"
echo "== history of the output ($run/encoded.H)"
cat encoded.H
echo "== data: $(wc -c < encoded.H@) bytes in $run/encoded.H@ (4*3*8*2*2 complex samples of 8 bytes)"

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

stepdir="$top/build/source/kro/src/stepdir"
echo "== stepdir sdstep: first direction from grad0"
"$stepdir" method=sdstep grdo=grad0.H srch=direction.H datapath="$run/"
echo "== stepdir cgstep: new direction from grad0 (previous) and grad1 (current)"
"$stepdir" method=cgstep grdo=grad0.H grdp=grad1.H srch=direction.H datapath="$run/"
echo "== search direction: history $run/direction.H, data $run/direction.H@ ($(wc -c < direction.H@) bytes)"
cat direction.H
echo "== grad0.H@ now holds the current gradient (a copy of grad1.H@): $(cmp -s grad0.H@ grad1.H@ && echo yes || echo no)"

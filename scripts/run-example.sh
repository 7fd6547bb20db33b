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

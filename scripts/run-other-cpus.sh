#!/usr/bin/env bash
# Runs an x86-64 build as processors this machine is not, under qemu-user:
# a Haswell (AVX2, no AVX-512), a Nehalem (no AVX at all, the baseline
# versions) and the x86-64 baseline itself (qemu64 without SSE3: SSE2 and
# nothing beyond, where an SSE3, SSSE3, SSE4.1, SSE4.2 or POPCNT instruction
# stops the program), side by side. For each: the digests of the vector math,
# the line steps and the imaging condition against the native run's (the
# same bits), the per-slice kernel tests, and one small wavetomo run per
# extrapolator (one thread), whose outputs are compared with the native
# run's.
# Usage: scripts/run-other-cpus.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
scripts/setup.sh cross
need qemu-x86_64 od paste
[ -d "${1:-build}" ] || die "no build directory ${1:-build}"
build=$(cd "${1:-build}" && pwd)
for p in source/kro/src/vmath_digest source/kro/wavetomo/wavetomo source/kro/wavetomo/example_survey \
         source/utils/src/shotrand; do
  [ -x "$build/$p" ] || die "$build holds no $p"
done
cpus=(Haswell Nehalem Baseline)
declare -A flags=([Haswell]="avx512f=0 avx2=1" [Nehalem]="avx512f=0 avx2=0" [Baseline]="avx512f=0 avx2=0")
# The models less the features qemu does not emulate (it would warn of each
# on standard error at every start).
declare -A model=([Haswell]="Haswell,-pcid,-x2apic,-tsc-deadline,-invpcid,-hle,-rtm" [Nehalem]="Nehalem"
                  [Baseline]="qemu64,-sse3")
# The programs a test starts run as the same processor (QEMU_CPU).
qemu=$(command -v qemu-x86_64)
as() { local cpu=$1; shift; QEMU_CPU=${model[$cpu]} WEMVA_TEST_EMULATOR=$qemu "$qemu" "$@"; }
work=$(mktemp -d "${TMPDIR:-/tmp}/other-cpus.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The vector math, the finite-difference line steps and the imaging
# condition give the same bits on every processor; the steps through FFTs
# follow FFTW's plans, chosen by timing on the machine at hand, and are only
# reported.
digest="$build/source/kro/src/vmath_digest"
promised='^(vmath|impfd lines|foufd lines|imgcon) digest'
through_fft() { grep ' digest ' | grep -vE "$promised|^C library" | sort; }
"$digest" > "$work/digest-native"

# The per-slice kernels: extrapolation steps, their adjoints, imaging,
# scattering, reference velocities, the FFT wrappers and the vector math.
kro='VectorMath.*:PhaseShiftStep.*:SplitStepStep.*:FdLineSolver.*:ImplicitFd.*:FourierFd.*:FdSteps.*'
kro="$kro:FdLineSteps.*:FdSolverForms.*:FfdSystemForms.*:FdSystemForms.*:ExtrapolatorAdjoints.*:Imgcon*.*"
kro="$kro:Born*.*:MultiReferenceStep.*:ReferenceVelocities.*:Fft.*:HescptSlice.*:LateralTapers.*"
olk='InterpolatingStep.*:QuantileReferences.*:VelocityBounds.*'
# Every pattern matches a test (a renamed suite fails here), and each
# processor runs as many tests as the filter holds.
declare -A exes counts
for t in "kro_tests $kro" "olk_tests $olk"; do
  set -- $t
  exes[$1]=$(find "$build/source" -name "$1" -type f -perm -u+x | head -n 1)
  [ -n "${exes[$1]}" ] || die "$build holds no $1"
  counts[$1]=$(gtest_each "${exes[$1]}" "$2")
done

# One small wavetomo run per extrapolator on the example survey's geometry.
(
  cd "$work"
  # Four frequencies of a source spectrum as big-endian complex values.
  printf '\x3f\x80\x00\x00\x00\x00\x00\x00\x3f\x00\x00\x00\x3f\x00\x00\x00' > spectrum.H@
  printf '\x00\x00\x00\x00\x3f\x80\x00\x00\xbf\x00\x00\x00\x3f\x00\x00\x00' >> spectrum.H@
  printf 'n1=4 d1=1 o1=5 esize=8 in="%s/spectrum.H@" data_format="xdr_float"\n' "$PWD" > spectrum.H
  "$build/source/utils/src/shotrand" soufnc=spectrum.H output=encoded.H ngx=16 dgx=20 ogx=10 ngy=8 dgy=20 \
    ogy=10 nsx=2 dsx=120 osx=100 nsy=1 dsy=1 osy=80 iseed=2027 datapath="$PWD/" >/dev/null 2>&1
  "$build/source/kro/wavetomo/example_survey" csou=encoded.H bvel=bvel.H dimg=dimg.H crec=crec.H \
    datapath="$PWD/" >/dev/null 2>&1
) || { echo "FAILED: the example survey"; exit 1; }
opers=(phsft ssfou impfd foufd phspi ssfpi)
# Another FFT plan rounds otherwise (a few 1e-7 of a transform's largest
# value). The phase-shift keywords keep that; the line solves of impfd and
# foufd on this grid (wavelengths of some 2.6 km against 10 m samples:
# systems with condition numbers of about 1000) magnify it to about 1e-4 of
# a field and 2e-3 of the output.
declare -A bound=([phsft]=1e-5 [ssfou]=1e-5 [phspi]=1e-5 [ssfpi]=1e-5 [impfd]=1e-2 [foufd]=1e-2)
# wavetomo tomadj with one extrapolator on one thread, as a processor or
# natively; its own temporary directory, so that no other run meets it.
wavetomo() {  # oper, cpu
  local run=("$build/source/kro/wavetomo/wavetomo" mode=tomadj oper=$1 dvel=dvel-$1-$2.H srIl=srIl-$1-$2.H
             memchk=n comsou=y nvrf=4 nws=4 ntpx=3 ntpy=3 nxpad_beg=1 nxpad_end=1 nypad_beg=1 nypad_end=1
             csou=encoded.H crec=crec.H bvel=bvel.H dimg=dimg.H "datapath=$work/")
  [ "$2" = native ] || run=(as "$2" "${run[@]}")
  mkdir -p "$work/tmp-$2"
  (cd "$work" && OMP_NUM_THREADS=1 TMPDIR="$work/tmp-$2" "${run[@]}" >/dev/null 2>"$work/$1-$2.log") &&
    grep -q 'Finished!!!' "$work/$1-$2.log" || { tail -n 5 "$work/$1-$2.log"; return 1; }
}
# Largest difference of two big-endian float files over their largest value.
relative() {
  paste <(od -An -v -tf4 --endian=big -w4 "$1") <(od -An -v -tf4 --endian=big -w4 "$2") |
    awk '{ d = $1 - $2; if (d < 0) d = -d; if (d > m) m = d; a = $1 < 0 ? -$1 : $1; if (a > t) t = a }
         END { printf "%.2g", (t > 0 ? m / t : m) }'
}
status=0
for oper in "${opers[@]}"; do
  wavetomo "$oper" native || { echo "FAILED: wavetomo oper=$oper natively"; status=1; }
done

# Everything for one processor; prints what it saw, returns 1 on a failure.
check() {  # cpu
  local cpu=$1 ok=0 other t out ran a b r
  fail() { echo "FAILED: $cpu: $*"; ok=1; }
  other=$(as "$cpu" "$digest")
  # The emulated processor is the one asked for: the resolvers see it.
  [ "$(head -n 1 <<<"$other")" = "${flags[$cpu]}" ] || fail "the program saw '$(head -n 1 <<<"$other")'"
  if [ "$(grep -E "$promised" <<<"$other")" = "$(grep -E "$promised" "$work/digest-native")" ]; then
    echo "$cpu: $(grep -cE "$promised" <<<"$other") digests of the vector math, line steps and imaging as native"
  else
    fail "bits differ: $(diff <(grep -E "$promised" "$work/digest-native") <(grep -E "$promised" <<<"$other") |
                         grep '^[<>]' | tr '\n' ' ')"
  fi
  echo "$cpu: $(comm -12 <(through_fft < "$work/digest-native") <(through_fft <<<"$other") | wc -l) of" \
       "$(through_fft < "$work/digest-native" | wc -l) digests of steps through FFTs as native"
  for t in "kro_tests $kro" "olk_tests $olk"; do
    set -- $t
    if out=$(as "$cpu" "${exes[$1]}" --gtest_brief=1 --gtest_filter="$2" 2>&1); then
      ran=$(sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' <<<"$out")
      if [ "$ran" = "${counts[$1]}" ]; then
        echo "$cpu: $1: $(grep -E '^\[  PASSED  \]' <<<"$out")"
      else
        fail "$1 ran ${ran:-no} tests of ${counts[$1]}"
      fi
    else
      echo "$out" | tail -n 30
      fail "$1"
    fi
  done
  for oper in "${opers[@]}"; do
    wavetomo "$oper" "$cpu" || { fail "wavetomo oper=$oper"; continue; }
    a="$work/dvel-$oper-native.H@" b="$work/dvel-$oper-$cpu.H@"
    if cmp -s "$a" "$b"; then
      echo "$cpu: wavetomo tomadj oper=$oper: the same bits as native"
    else
      r=$(relative "$a" "$b")
      echo "$cpu: wavetomo tomadj oper=$oper: differs from native by $r of its largest value"
      awk -v r="$r" -v t="${bound[$oper]}" 'BEGIN { exit !(r != "" && r + 0 <= t) }' ||
        fail "wavetomo oper=$oper differs by $r, more than ${bound[$oper]}"
    fi
  done
  return $ok
}
pids=()
for cpu in "${cpus[@]}"; do
  check "$cpu" > "$work/$cpu.out" 2>&1 &
  pids+=($!)
done
for i in "${!cpus[@]}"; do
  wait "${pids[$i]}" || status=1
  cat "$work/${cpus[$i]}.out"
done
[ "$status" -eq 0 ] && echo "run-other-cpus: all passed" || echo "run-other-cpus: failed"
exit "$status"

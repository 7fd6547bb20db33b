#!/usr/bin/env bash
# Runs an x86-64 build as processors this machine is not, under qemu-user:
# a Haswell (AVX2, no AVX-512) and a Nehalem (no AVX at all, the baseline
# versions). For each: the vector math's digest against the native run's
# (the same bits), the per-slice kernel tests, and one small wavetomo run per
# extrapolator (one thread), whose outputs are compared with the native run's.
# Usage: scripts/run-other-cpus.sh [build directory, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh cross
build=$(cd "${1:-build}" && pwd)
cpus=(Haswell Nehalem)
declare -A flags=([Haswell]="avx512f=0 avx2=1" [Nehalem]="avx512f=0 avx2=0")
# The models less the features qemu does not emulate (it would warn of each
# on standard error at every start).
declare -A model=([Haswell]="Haswell,-pcid,-x2apic,-tsc-deadline,-invpcid,-hle,-rtm" [Nehalem]="Nehalem")
# The programs a test starts run as the same processor (QEMU_CPU).
qemu=$(command -v qemu-x86_64)
as() { local cpu=$1; shift; QEMU_CPU=${model[$cpu]} WEMVA_TEST_EMULATOR=$qemu "$qemu" "$@"; }
status=0
fail() { echo "FAILED: $*"; status=1; }

digest="$build/source/kro/src/vmath_digest"
native=$("$digest")
for cpu in "${cpus[@]}"; do
  other=$(as "$cpu" "$digest")
  # The emulated processor is the one asked for: the resolvers see it.
  [ "$(head -n 1 <<<"$other")" = "${flags[$cpu]}" ] || fail "$cpu: the program saw '$(head -n 1 <<<"$other")'"
  if [ "$(grep '^vmath digest' <<<"$other")" = "$(grep '^vmath digest' <<<"$native")" ]; then
    echo "$cpu: $(tail -n 1 <<<"$other"), as native"
  else
    fail "$cpu: the vector math's bits differ: '$(tail -n +2 <<<"$other")' against '$(tail -n +2 <<<"$native")'"
  fi
done

# The per-slice kernels: extrapolation steps, their adjoints, imaging,
# scattering, reference velocities, the FFT wrappers and the vector math.
kro='VectorMath.*:PhaseShiftStep.*:SplitStepStep.*:FdLineSolver.*:ImplicitFd.*:FourierFd.*:FdSteps.*'
kro="$kro:FdLineSteps.*:FdSolverForms.*:FfdSystemForms.*:FdSystemForms.*:ExtrapolatorAdjoints.*:Imgcon*.*"
kro="$kro:Born*.*:MultiReferenceStep.*:ReferenceVelocities.*:Fft.*:HescptSlice.*:LateralTapers.*"
olk='InterpolatingStep.*:QuantileReferences.*:VelocityBounds.*'
for cpu in "${cpus[@]}"; do
  for t in "kro_tests $kro" "olk_tests $olk"; do
    set -- $t
    exe=$(find "$build/source" -name "$1" -type f -perm -u+x | head -n 1)
    if out=$(as "$cpu" "$exe" --gtest_brief=1 --gtest_filter="$2" 2>&1); then
      echo "$cpu: $1: $(grep -E '^\[  PASSED  \]' <<<"$out")"
    else
      echo "$out" | tail -n 30
      fail "$cpu: $1"
    fi
  done
done

# One small wavetomo run per extrapolator on the example survey's geometry.
work=$(mktemp -d "${TMPDIR:-/tmp}/other-cpus.XXXXXX")
trap 'rm -rf "$work"' EXIT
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
common=(memchk=n comsou=y nvrf=4 nws=4 ntpx=3 ntpy=3 nxpad_beg=1 nxpad_end=1 nypad_beg=1 nypad_end=1
        csou=encoded.H crec=crec.H bvel=bvel.H dimg=dimg.H "datapath=$work/")
# Largest difference of two big-endian float files over their largest value.
relative() {
  paste <(od -An -v -tf4 --endian=big -w4 "$1") <(od -An -v -tf4 --endian=big -w4 "$2") |
    awk '{ d = $1 - $2; if (d < 0) d = -d; if (d > m) m = d; a = $1 < 0 ? -$1 : $1; if (a > t) t = a }
         END { printf "%.2g", (t > 0 ? m / t : m) }'
}
for oper in phsft ssfou impfd foufd phspi ssfpi; do
  for cpu in native "${cpus[@]}"; do
    run=("$build/source/kro/wavetomo/wavetomo" mode=tomadj oper=$oper dvel=dvel-$oper-$cpu.H
         srIl=srIl-$oper-$cpu.H "${common[@]}")
    [ "$cpu" = native ] || run=(as "$cpu" "${run[@]}")
    if ! (cd "$work" && OMP_NUM_THREADS=1 TMPDIR="$work" "${run[@]}" >/dev/null 2>"$work/$oper-$cpu.log") ||
       ! grep -q 'Finished!!!' "$work/$oper-$cpu.log"; then
      tail -n 5 "$work/$oper-$cpu.log"
      fail "wavetomo oper=$oper on $cpu"
      continue
    fi
    [ "$cpu" = native ] && continue
    a="$work/dvel-$oper-native.H@" b="$work/dvel-$oper-$cpu.H@"
    if cmp -s "$a" "$b"; then
      echo "$cpu: wavetomo tomadj oper=$oper: the same bits as native"
    else
      r=$(relative "$a" "$b")
      echo "$cpu: wavetomo tomadj oper=$oper: differs from native by $r of its largest value"
      awk -v r="$r" 'BEGIN { exit !(r + 0 <= 1e-5) }' || fail "$cpu: wavetomo oper=$oper differs by $r"
    fi
  done
done
[ "$status" -eq 0 ] && echo "run-other-cpus: all passed" || echo "run-other-cpus: failed"
exit "$status"

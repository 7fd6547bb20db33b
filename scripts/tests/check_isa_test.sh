#!/usr/bin/env bash
# scripts/check-isa.sh on small objects made with the build's compiler: the
# project's form (versions on a file-local function behind a plain exported
# one) passes; AVX-512 or AVX code under a plain name, AVX-512 code in an
# AVX2 version, versions without a resolver, and a plain function holding
# any instruction class beyond the x86-64 baseline are each refused; a scan
# that could check nothing fails with one line.
# Usage: check_isa_test.sh C++-COMPILER
set -uo pipefail
cxx=$1
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case "$("$cxx" -dumpmachine)" in x86_64*) ;; *) echo "not an x86-64 compiler: nothing to check"; exit 0 ;; esac
fail=0

# name, expected status (0 passes, 1 refused), what the refusal names,
# source, and "archive" to scan it as a static library
check() {
  local name=$1 want=$2 what=$3 body=$4 kind=${5:-object} scan
  printf '%s\n' "#include \"vak_clones.h\"" "#include <immintrin.h>" "$body" > "$work/$name.cpp"
  "$cxx" -std=c++20 -O3 -I"$src/../lib/corelibs/vak" -c "$work/$name.cpp" -o "$work/$name.o" || { fail=1; return; }
  scan=$work/$name.o
  if [ "$kind" = archive ]; then scan=$work/lib$name.a; ar rcs "$scan" "$work/$name.o"; fi
  out=$("$src/check-isa.sh" "$scan")
  got=$?
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$what" <<<"$out"; then
    echo "FAIL: $name: status $got, expected $want and '$what'"
    echo "$out"
    fail=1
  else
    echo "ok: $name: $(grep -m 1 -F -- "$what" <<<"$out")"
  fi
}

loop='for (long i = 0; i < n; ++i) y[i] = y[i] * 3.0f + x[i] / 7.0f;'
check local-versions 0 "run on any x86-64" "namespace { WEMVA_CLONES void f(const float* x, float* y, long n) { $loop } }
void g(const float* x, float* y, long n) { f(x, y, n); }"
check avx512-plain 1 "g(float const*, float*, long): AVX-512 instructions" "__attribute__((target(\"avx512f\"))) void g(const float* x, float* y, long n) { $loop }"
check avx2-plain 1 "AVX instructions outside an .avx2 or .avx512f version" "__attribute__((target(\"avx2\"))) void g(const float* x, float* y, long n) { $loop }"
check avx512-in-avx2-version 1 "h.avx2: AVX-512 instructions" "void h(const float* x, float* y, long n) __asm__(\"h.avx2\");
__attribute__((target(\"avx512f\"))) void h(const float* x, float* y, long n) { $loop }"
# A mask register move is VEX-encoded AVX-512.
check mask-in-avx2-version 1 "h.avx2: AVX-512 instructions" \
  "void h() __asm__(\"h.avx2\"); void h() { __asm__ volatile(\"kmovw %%k1, %%eax\" ::: \"eax\"); }"
check version-without-resolver 1 "h: versions without a resolver" "void h(const float* x, float* y, long n) __asm__(\"h.avx2\");
__attribute__((target(\"avx2\"))) void h(const float* x, float* y, long n) { $loop }"
# Versions on an exported function declared without them (as in a header):
# clang 14 makes no resolver and puts the AVX-512 version under the plain
# name; g++ makes the resolver.
decl="namespace ns { void e(const float* x, float* y, long n); } namespace ns {"
if "$cxx" --version | grep -q clang; then
  check exported-versions 1 "AVX-512 instructions" "$decl WEMVA_CLONES void e(const float* x, float* y, long n) { $loop } }"
else
  check exported-versions 0 "run on any x86-64" "$decl WEMVA_CLONES void e(const float* x, float* y, long n) { $loop } }"
fi

# Each class beyond the baseline in a plain function of a library, as the
# build's are (one object, one scan): target, class, the function.
classes=$(cat <<'CASES'
sse3|SSE3|__m128 NAME(__m128 a, __m128 b) { return _mm_hadd_ps(a, b); }
ssse3|SSSE3|__m128i NAME(__m128i a, __m128i b) { return _mm_shuffle_epi8(a, b); }
sse4.1|SSE4.1|__m128 NAME(__m128 a) { return _mm_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }
sse4.2|SSE4.2|unsigned NAME(unsigned c, unsigned v) { return _mm_crc32_u32(c, v); }
popcnt|POPCNT|long long NAME(unsigned long long x) { return _mm_popcnt_u64(x); }
lzcnt|LZCNT|unsigned long long NAME(unsigned long long x) { return _lzcnt_u64(x); }
bmi|BMI|unsigned long long NAME(unsigned long long a, unsigned long long b) { return _andn_u64(a, b); }
f16c|F16C|__m128 NAME(__m128i h) { return _mm_cvtph_ps(h); }
fma|FMA|__m128 NAME(__m128 a, __m128 b, __m128 c) { return _mm_fmadd_ps(a, b, c); }
CASES
)
body= whats=()
while IFS='|' read -r target class fn; do
  name=g_${target//./_}
  body+="extern \"C\" __attribute__((target(\"$target\"))) ${fn/NAME/$name}"$'\n'
  whats+=("$name: $class instructions outside an .avx2 or .avx512f version")
done <<<"$classes"
# check() wants each named: the first by check, the others here.
check beyond-baseline 1 "${whats[0]}" "$body" archive
for what in "${whats[@]:1}"; do
  grep -qF -- "$what" <<<"$out" && echo "ok: beyond-baseline: $(grep -m 1 -F -- "$what" <<<"$out")" ||
    { echo "FAIL: beyond-baseline: '$what' not reported"; fail=1; }
done

# A scan that could check nothing: status 2 and this one line on standard
# error. The arguments, then the PATH to run with.
refuse() {
  local name=$1 want=$2 path=$3 out got
  shift 3
  out=$(PATH=$path "$BASH" "$src/check-isa.sh" "$@" 2>&1)
  got=$?
  if [ "$got" -ne 2 ] || [ "$out" != "$want" ]; then
    echo "FAIL: $name: status $got and '$out', expected 2 and '$want'"
    fail=1
  else
    echo "ok: $name: $out"
  fi
}
mkdir -p "$work/empty" "$work/built/lib" "$work/built/source" "$work/tools"
echo 'not a program' > "$work/built/source/wavetomo"
# Every tool of the system but objdump.
find /usr/bin -mindepth 1 -maxdepth 1 ! -name objdump -exec ln -s -t "$work/tools" {} +
refuse missing-directory "check-isa: no such file or directory: $work/none" "$PATH" "$work/none"
refuse empty-directory "check-isa: $work/empty holds no build (no lib or source directory)" "$PATH" "$work/empty"
refuse nothing-built "check-isa: nothing scanned: no x86-64 program or library in $work/built" "$PATH" "$work/built"
refuse no-arguments "check-isa: usage: scripts/check-isa.sh BUILD-DIRECTORY | FILE..." "$PATH"
refuse no-objdump "check-isa: objdump not found on PATH" "$work/tools" "$work/local-versions.o"
exit $fail

#!/usr/bin/env bash
# scripts/check-isa.sh on small objects made with the build's compiler: the
# project's form (versions on a file-local function behind a plain exported
# one) passes; AVX-512 or AVX code under a plain name, AVX-512 code in an
# AVX2 version, and versions without a resolver are each refused.
# Usage: check_isa_test.sh C++-COMPILER
set -uo pipefail
cxx=$1
src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case "$("$cxx" -dumpmachine)" in x86_64*) ;; *) echo "not an x86-64 compiler: nothing to check"; exit 0 ;; esac
fail=0

# name, expected status (0 passes, 1 refused), what the refusal names, source
check() {
  local name=$1 want=$2 what=$3 body=$4
  printf '%s\n' "#include \"vak_clones.h\"" "$body" > "$work/$name.cpp"
  "$cxx" -std=c++20 -O3 -I"$src/../lib/corelibs/vak" -c "$work/$name.cpp" -o "$work/$name.o" || { fail=1; return; }
  out=$("$src/check-isa.sh" "$work/$name.o")
  got=$?
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$what" <<<"$out"; then
    echo "FAIL: $name: status $got, expected $want and '$what'"
    echo "$out"
    fail=1
  else
    echo "ok: $name: $(tail -n 1 <<<"$out")"
  fi
}

loop='for (long i = 0; i < n; ++i) y[i] = y[i] * 3.0f + x[i] / 7.0f;'
check local-versions 0 "run on any x86-64" "namespace { WEMVA_CLONES void f(const float* x, float* y, long n) { $loop } }
void g(const float* x, float* y, long n) { f(x, y, n); }"
check avx512-plain 1 "g(float const*, float*, long): AVX-512 instructions" "__attribute__((target(\"avx512f\"))) void g(const float* x, float* y, long n) { $loop }"
check avx2-plain 1 "AVX instructions outside an .avx2 or .avx512f version" "__attribute__((target(\"avx2\"))) void g(const float* x, float* y, long n) { $loop }"
check avx512-in-avx2-version 1 "h.avx2: AVX-512 instructions" "void h(const float* x, float* y, long n) __asm__(\"h.avx2\");
__attribute__((target(\"avx512f\"))) void h(const float* x, float* y, long n) { $loop }"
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
exit $fail

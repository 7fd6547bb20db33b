// sin/cos and exp of runs of single-precision values, for the phase passes.
//
// Each value is evaluated in double precision (argument reduction against a
// three-part pi/2 or ln 2, polynomials whose truncation error is far below
// a double's rounding) and rounded once to single precision: the result is the
// correctly rounded value except where the exact value lies within about
// 1e-8 ulp of a rounding midpoint, so it is within 1 ulp of the C library's
// sincosf/expf (which are not always correctly rounded). Arguments outside
// the reduced ranges below, infinities and NaN go to sincosf/expf themselves.
// The loops carry no branch per value and vectorise; the same double
// operations run on every instruction set, so the results do not depend on
// the machine.
#pragma once

#include <cstdint>

namespace base_vmath_mod {

// |x| up to this goes through the vector path of sincos_run.
inline constexpr float kSincosRange = 65536.0f;
// x in [kExpLow, kExpHigh] goes through the vector path of exp_run.
inline constexpr float kExpLow = -103.0f;
inline constexpr float kExpHigh = 88.0f;

// s[i] = sin(x[i]), c[i] = cos(x[i]) for i < n.
void sincos_run(const float* x, float* s, float* c, std::int64_t n);

// e[i] = exp(x[i]) for i < n.
void exp_run(const float* x, float* e, std::int64_t n);

// True when every x[i] (i < n) is finite: one pass over the exponent bits,
// without branches.
bool all_finite(const float* x, std::int64_t n);

// True when every x[i] (i < n) lies in [lo, hi] (a NaN does not): one pass
// without branches.
bool all_within(const float* x, std::int64_t n, float lo, float hi);

// The sum of x[i]^2 (i < n) in double precision: eight partial sums of the
// values in turn, added pairwise at the end, so the order is fixed and the
// loop vectorises.
double sum_of_squares(const float* x, std::int64_t n);

}  // namespace base_vmath_mod

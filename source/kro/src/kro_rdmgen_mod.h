// Receiver-side traces of the encoded Hessian made from the source function:
// every one of ntr traces gets the block's source spectrum, encoded by rdmtyp:
//   1 unchanged, 2 a random phase per sample, 3 a random polarity per trace,
//   4 a random time delay in [0, tmax) per trace (a phase linear in ws);
//   any other type leaves the traces zero.
// The uniform numbers come from L'Ecuyer's combined multiplicative generator,
// seeded from the clock at the start of every kro_rdmgen_oper, so the encoding
// changes from call to call. Serial code only.
#pragma once

#include <complex>
#include <cstdint>

#include "base_struct_mod.h"
#include "farray.h"

namespace kro_rdmgen_mod {

using cmplx = std::complex<float>;

inline constexpr float tmax = 2.0f;        // longest delay of type 4
inline constexpr float twopi = 6.2831855f;  // 2*pi in single precision

// The module's settings, written by kro_rdmgen_init and kro_rdmgen_clos only.
struct state {
    const core::FArray<cmplx, 1>* sfnc = nullptr;  // the caller's source function of the block
    base_struct_mod::axis aws;                     // the block's frequencies
    std::int32_t ntr = 0;                          // traces to fill
    std::int32_t rdmtyp = 0;                       // encoding type
};

// The settings in force (read only).
const state& current();

// L'Ecuyer's combined multiplicative generator: two multiplicative
// congruential generators (40014 mod 2147483563, 40692 mod 2147483399), their
// difference folded into 1 .. 2147483562 and scaled by 4.656613e-10.
struct lecuyer {
    static constexpr std::int32_t m1 = 2147483563, a1 = 40014, q1 = 53668, r1 = 12211;
    static constexpr std::int32_t m2 = 2147483399, a2 = 40692, q2 = 52774, r2 = 3791;
    std::int32_t s1 = 1;  // 1 .. m1 - 1
    std::int32_t s2 = 1;  // 1 .. m2 - 1

    // Next value in (0, 1); a value that rounds to 1 in single precision is
    // given as the largest single below 1, so draws stay in [0, 1).
    float uniform();
};

// Generator seeded from a clock reading t (any value): s1 = 1 + t mod (m1 - 1),
// s2 = 1 + (t div (m1 - 1)) mod (m2 - 1), t taken as an unsigned 64-bit count.
lecuyer lecuyer_from_clock(std::int64_t t);

// The clock the generator is seeded from: nanoseconds since the epoch.
std::int64_t clock_ticks();
using clock_fn = std::int64_t (*)();

// Stores the state; sfnc_in is attached, not copied.
std::int32_t kro_rdmgen_init(const core::FArray<cmplx, 1>& sfnc_in, const base_struct_mod::axis& aws_in,
                             std::int32_t ntr_in, std::int32_t rdmtyp_in);

// Zeroes crec (trace, frequency), seeds the generator from the clock and fills
// the first ntr traces. crec needs at least ntr rows and aws.n columns, sfnc at
// least as many values as crec has columns.
std::int32_t kro_rdmgen_oper(core::FArray<cmplx, 2>& crec);

// The same, with the clock read from `clock`.
std::int32_t kro_rdmgen_oper(core::FArray<cmplx, 2>& crec, clock_fn clock);

// Drops the source function; aws, ntr and rdmtyp keep their values.
std::int32_t kro_rdmgen_clos();

}  // namespace kro_rdmgen_mod

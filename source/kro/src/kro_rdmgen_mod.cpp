/*
 * Fills a trace-by-frequency array with copies of one source spectrum, optionally changed by
 * random phases, signs or delays. kro_rdmgen_init stores the settings in one shared state,
 * kro_rdmgen_oper reads them and kro_rdmgen_clos detaches the spectrum, so the calls must come in
 * that order and the caller's spectrum must stay alive in between. A fill builds its own generator
 * from one clock reading, so no random sequence carries over, and a clock function with a fixed
 * result makes the fill repeatable.
 */
#include "kro_rdmgen_mod.h"

#include <cassert>
#include <chrono>
#include <cmath>

namespace kro_rdmgen_mod {

namespace {

state st;

}  // namespace

const state& current() { return st; }

float lecuyer::uniform() {
    // Schrage's method keeps a*s mod m within 32 bits.
    std::int32_t k = s1 / q1;
    // s1 - k * q1 is the remainder of s1 by q1, at most 53667, so the product is at most
    // 2147431338 and fits. Subtracting k * r1 can go below zero, and one addition of m1 brings it
    // back into range.
    s1 = a1 * (s1 - k * q1) - k * r1;
    if (s1 < 0) s1 += m1;
    k = s2 / q2;
    s2 = a2 * (s2 - k * q2) - k * r2;
    if (s2 < 0) s2 += m2;
    std::int32_t z = s1 - s2;
    // Equal states give z = 0, which becomes m1 - 1, so z is never 0. From s1 = s2 = 1 the first
    // draw has z = 40014 - 40692 = -678, folded to 2147482884.
    if (z < 1) z += m1 - 1;
    const float u = static_cast<float>(static_cast<double>(z) * 4.656613e-10);
    constexpr float below_one = 0.99999994f;  // largest single below 1
    return u < 1.0f ? u : below_one;
}

lecuyer lecuyer_from_clock(std::int64_t t) {
    const std::uint64_t u = static_cast<std::uint64_t>(t);
    const std::uint64_t n1 = lecuyer::m1 - 1, n2 = lecuyer::m2 - 1;
    lecuyer g;
    g.s1 = static_cast<std::int32_t>(1 + u % n1);
    // The quotient seeds the second state: t = 5000000000 gives s1 = 705032877 and s2 = 3. The
    // added 1 matters in both, because a zero state would stay zero for good.
    g.s2 = static_cast<std::int32_t>(1 + (u / n1) % n2);
    return g;
}

std::int64_t clock_ticks() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::int32_t kro_rdmgen_init(const core::FArray<cmplx, 1>& sfnc_in, const base_struct_mod::axis& aws_in,
                             std::int32_t ntr_in, std::int32_t rdmtyp_in) {
    st.sfnc = &sfnc_in;
    st.aws = aws_in;
    st.ntr = ntr_in;
    st.rdmtyp = rdmtyp_in;
    return 0;
}

namespace {

cmplx mul(cmplx a, cmplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

cmplx unit(float phi) { return {std::cos(phi), std::sin(phi)}; }

}  // namespace

std::int32_t kro_rdmgen_oper(core::FArray<cmplx, 2>& crec) { return kro_rdmgen_oper(crec, clock_ticks); }

std::int32_t kro_rdmgen_oper(core::FArray<cmplx, 2>& crec, clock_fn clock) {
    assert(st.sfnc);  // between init and clos only
    // Rows past ntr, and for types 2 and 4 the columns past aws.n, keep this zero.
    crec.fill(cmplx(0.0f, 0.0f));
    lecuyer gen = lecuyer_from_clock(clock());
    const core::FArray<cmplx, 1>& s = *st.sfnc;
    const std::int32_t ncol = static_cast<std::int32_t>(crec.extent(1));
    switch (st.rdmtyp) {
        case 1:
            for (std::int32_t itr = 1; itr <= st.ntr; ++itr)
                for (std::int32_t k = 1; k <= ncol; ++k) crec(itr, k) = s(k);
            break;
        case 2:
            for (std::int32_t itr = 1; itr <= st.ntr; ++itr)
                for (std::int32_t k = 1; k <= st.aws.n; ++k) {
                    const float phi = twopi * gen.uniform();
                    crec(itr, k) = mul(s(k), unit(phi));
                }
            break;
        case 3:
            for (std::int32_t itr = 1; itr <= st.ntr; ++itr) {
                // One draw per trace, outside the frequency loop, so all its samples share the
                // sign.
                const bool negate = gen.uniform() < 0.5f;
                for (std::int32_t k = 1; k <= ncol; ++k) crec(itr, k) = negate ? -s(k) : s(k);
            }
            break;
        case 4:
            for (std::int32_t itr = 1; itr <= st.ntr; ++itr) {
                const float t = gen.uniform() * tmax;
                // For ws = 5 and t = 0.1 the phase is pi, which negates the sample.
                const float tw = t * twopi;
                for (std::int32_t k = 1; k <= st.aws.n; ++k) {
                    const float ws = st.aws.o + static_cast<float>(k - 1) * st.aws.d;
                    crec(itr, k) = mul(s(k), unit(ws * tw));
                }
            }
            break;
        default:
            break;
    }
    return 0;
}

std::int32_t kro_rdmgen_clos() {
    st.sfnc = nullptr;
    return 0;
}

}  // namespace kro_rdmgen_mod

#include "base_vmath_mod.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vak_clones.h"

namespace base_vmath_mod {

namespace {

// Adding and subtracting 1.5 * 2^52 rounds a double below 2^51 in magnitude
// to the nearest integer, which then sits in the low bits of the sum.
constexpr double kShift = 6755399441055744.0;
constexpr std::uint64_t kShiftBits = std::bit_cast<std::uint64_t>(kShift);

constexpr double kLog2e = 1.4426950408889634;
// ln 2 in two parts, the first with 32 significant bits (k * kLn2Hi exact).
constexpr double kLn2Hi = 6.93147180369123816490e-01;
constexpr double kLn2Lo = 1.90821492927058770002e-10;

constexpr double kTwoOverPi = 6.36619772367581382433e-01;
// pi/2 in three parts of 33 significant bits each (k * part exact for
// |k| < 2^20).
constexpr double kPio2a = 1.57079632673412561417e+00;
constexpr double kPio2b = 6.07710050630396597660e-11;
constexpr double kPio2c = 2.02226624871116645580e-21;

constexpr double inv_factorial(int k) {
    double f = 1.0;
    for (int i = 2; i <= k; ++i) f *= i;
    return 1.0 / f;
}

// (-1)^(k/2) / k!: the Taylor coefficients of sin (k odd) and cos (k even).
constexpr double alternating(int k) { return (k / 2) % 2 ? -inv_factorial(k) : inv_factorial(k); }

template <int First, int Last, int Step, class F>
constexpr auto table(F f) {
    std::array<double, (Last - First) / Step + 1> t{};
    for (std::size_t j = 0; j < t.size(); ++j) t[j] = f(First + static_cast<int>(j) * Step);
    return t;
}

// Highest power first.
constexpr auto kExpCoef = table<10, 0, -1>(inv_factorial);
constexpr auto kSinCoef = table<13, 3, -2>(alternating);
constexpr auto kCosCoef = table<14, 2, -2>(alternating);

template <std::size_t N>
inline double horner(const std::array<double, N>& a, double x) {
    double p = a[0];
    for (std::size_t j = 1; j < N; ++j) p = p * x + a[j];
    return p;
}

// exp(r) for |r| <= ln2/2: Taylor series to r^13 (next term below 5e-18).
inline double exp_poly(double r) { return horner(kExpCoef, r); }

// sin(r) and cos(r) for |r| <= pi/4 (plus rounding): Taylor series to r^17
// and r^18 (next terms below 1e-19). r (1 + r^2 p) keeps the sign of a zero.
inline double sin_poly(double r) {
    const double r2 = r * r;
    return r * (1.0 + r2 * horner(kSinCoef, r2));
}
inline double cos_poly(double r) { return 1.0 + r * r * horner(kCosCoef, r * r); }

// Nearest integer to t (|t| < 2^51) as a double and as the integer's low bits.
inline double nearest(double t, std::uint64_t& bits) {
    const double u = t + kShift;
    bits = std::bit_cast<std::uint64_t>(u) - kShiftBits;
    return u - kShift;
}

WEMVA_CLONES void sincos_run_local(const float* x, float* s, float* c, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        // Values left to sincosf are reduced as 0 here (no overflow on the way).
        const double xi = x[i];
        const double xd = std::fabs(xi) <= kSincosRange ? xi : 0.0;
        std::uint64_t q = 0;
        const double k = nearest(xd * kTwoOverPi, q);
        const double r = ((xd - k * kPio2a) - k * kPio2b) - k * kPio2c;
        const double sr = sin_poly(r), cr = cos_poly(r);
        const bool odd = (q & 1) != 0, neg_s = (q & 2) != 0, neg_c = ((q + 1) & 2) != 0;
        const double sv = odd ? cr : sr, cv = odd ? sr : cr;
        s[i] = static_cast<float>(neg_s ? -sv : sv);
        c[i] = static_cast<float>(neg_c ? -cv : cv);
    }
    for (std::int64_t i = 0; i < n; ++i)
        if (!(std::fabs(x[i]) <= kSincosRange)) ::sincosf(x[i], &s[i], &c[i]);
}

WEMVA_CLONES void exp_run_local(const float* x, float* e, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) {
        const double xi = x[i];
        const double xd = ((xi >= kExpLow) & (xi <= kExpHigh)) ? xi : 0.0;
        std::uint64_t m = 0;
        const double k = nearest(xd * kLog2e, m);
        const double r = (xd - k * kLn2Hi) - k * kLn2Lo;
        const double scale = std::bit_cast<double>((m + 1023) << 52);
        e[i] = static_cast<float>(exp_poly(r) * scale);
    }
    for (std::int64_t i = 0; i < n; ++i)
        if (!(x[i] >= kExpLow && x[i] <= kExpHigh)) e[i] = std::exp(x[i]);
}

WEMVA_CLONES bool all_finite_local(const float* x, std::int64_t n) {
    constexpr std::uint32_t kExp = 0x7f800000u;  // all ones: an infinity or a NaN
    std::uint32_t bad = 0;
    for (std::int64_t i = 0; i < n; ++i)
        bad |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(x[i]) & kExp) == kExp);
    return bad == 0;
}

WEMVA_CLONES bool all_within_local(const float* x, std::int64_t n, float lo, float hi) {
    std::uint32_t bad = 0;
    for (std::int64_t i = 0; i < n; ++i) bad |= static_cast<std::uint32_t>(!(x[i] >= lo) | !(x[i] <= hi));
    return bad == 0;
}

// Eight partial sums, lane j taking the samples j, j + 8, ...: written as
// vector types so that no compiler sees a reduction to order or reorder.
WEMVA_CLONES double sum_of_squares_local(const float* x, std::int64_t n) {
    using floats8 = float __attribute__((vector_size(32)));
    using doubles8 = double __attribute__((vector_size(64)));
    doubles8 p = {};
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        floats8 f;
        std::memcpy(&f, x + i, sizeof f);
        const doubles8 v = __builtin_convertvector(f, doubles8);
        p = p + v * v;
    }
    for (std::int64_t j = 0; i < n; ++i, ++j) {
        const double v = x[i];
        p[j] = p[j] + v * v;
    }
    return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

}  // namespace

// The exported entry points: plain functions, each calling its clones.
void sincos_run(const float* x, float* s, float* c, std::int64_t n) { sincos_run_local(x, s, c, n); }
void exp_run(const float* x, float* e, std::int64_t n) { exp_run_local(x, e, n); }
bool all_finite(const float* x, std::int64_t n) { return all_finite_local(x, n); }
bool all_within(const float* x, std::int64_t n, float lo, float hi) { return all_within_local(x, n, lo, hi); }
double sum_of_squares(const float* x, std::int64_t n) { return sum_of_squares_local(x, n); }

}  // namespace base_vmath_mod

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base_vmath_mod.h"

namespace {

// Distance in ulps between two floats (0 for two NaN).
std::int64_t ulps(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return 0;
    auto key = [](float f) {
        const auto i = std::bit_cast<std::int32_t>(f);
        return i < 0 ? -static_cast<std::int64_t>(i & 0x7fffffff) : static_cast<std::int64_t>(i);
    };
    return std::llabs(key(a) - key(b));
}

// Every float of magnitude up to 65536 with bit patterns `stride` apart,
// both signs, then the edges named in `extra`.
std::vector<float> sample(std::uint32_t stride, const std::vector<float>& extra) {
    std::vector<float> x;
    const auto top = std::bit_cast<std::uint32_t>(65536.0f);
    for (std::uint32_t b = 0; b <= top; b += stride) {
        x.push_back(std::bit_cast<float>(b));
        x.push_back(-std::bit_cast<float>(b));
    }
    x.insert(x.end(), extra.begin(), extra.end());
    return x;
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// Within 1 ulp of the C library on the whole range the phase passes reach
// (a dense sample here; the run over every float of the range gives the same
// bound), exactly the library's value outside the vector path's range, and
// the sign of a zero kept.
TEST(VectorMath, SinCosWithinOneUlpOfTheLibrary) {
    const auto x = sample(509, {0.0f, -0.0f, 1e-30f, -1e-45f, 0.7853982f, 1.5707964f, 3.1415927f, 65535.99f,
                                base_vmath_mod::kSincosRange, 65536.01f, -70000.0f, 1e9f, 3e38f, kInf, -kInf, kNaN});
    std::vector<float> s(x.size()), c(x.size());
    base_vmath_mod::sincos_run(x.data(), s.data(), c.data(), static_cast<std::int64_t>(x.size()));
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        float rs, rc;
        ::sincosf(x[i], &rs, &rc);
        worst = std::max({worst, ulps(rs, s[i]), ulps(rc, c[i])});
        if (!(std::fabs(x[i]) <= base_vmath_mod::kSincosRange)) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(rs), std::bit_cast<std::uint32_t>(s[i])) << x[i];
            EXPECT_EQ(std::bit_cast<std::uint32_t>(rc), std::bit_cast<std::uint32_t>(c[i])) << x[i];
        }
        if (x[i] == 0.0f) {
            EXPECT_EQ(std::signbit(s[i]), std::signbit(x[i]));
        }
    }
    EXPECT_LE(worst, 1);
}

TEST(VectorMath, ExpWithinOneUlpOfTheLibrary) {
    const auto x = sample(509, {0.0f, -0.0f, -87.3f, -87.34f, -100.0f, base_vmath_mod::kExpLow, -103.001f, -104.0f,
                                -200.0f, base_vmath_mod::kExpHigh, 88.01f, 88.72f, 89.0f, kInf, -kInf, kNaN});
    std::vector<float> e(x.size());
    base_vmath_mod::exp_run(x.data(), e.data(), static_cast<std::int64_t>(x.size()));
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float r = std::exp(x[i]);
        worst = std::max(worst, ulps(r, e[i]));
        if (!(x[i] >= base_vmath_mod::kExpLow && x[i] <= base_vmath_mod::kExpHigh)) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(r), std::bit_cast<std::uint32_t>(e[i])) << x[i];
        }
    }
    EXPECT_LE(worst, 1);
}

// Runs of any length, empty included, give what single values give.
TEST(VectorMath, RunLengthDoesNotMatter) {
    std::vector<float> x(37);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = -20.0f + 1.37f * static_cast<float>(i);
    std::vector<float> s(x.size()), c(x.size()), e(x.size());
    base_vmath_mod::sincos_run(x.data(), s.data(), c.data(), 0);
    base_vmath_mod::sincos_run(x.data(), s.data(), c.data(), static_cast<std::int64_t>(x.size()));
    base_vmath_mod::exp_run(x.data(), e.data(), static_cast<std::int64_t>(x.size()));
    for (std::size_t i = 0; i < x.size(); ++i) {
        float s1, c1, e1;
        base_vmath_mod::sincos_run(&x[i], &s1, &c1, 1);
        base_vmath_mod::exp_run(&x[i], &e1, 1);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(s1), std::bit_cast<std::uint32_t>(s[i]));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(c1), std::bit_cast<std::uint32_t>(c[i]));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(e1), std::bit_cast<std::uint32_t>(e[i]));
    }
}

// Sums of squares in double precision: exact for small integers whatever
// the length (the tail after the last eight included), and in the fixed
// order of eight partial sums added pairwise.
TEST(VectorMath, SumOfSquaresInItsFixedOrder) {
    std::vector<float> x(41);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i) * (i % 2 ? -1.0f : 1.0f);
    for (std::int64_t n = 0; n <= 41; ++n)
        EXPECT_EQ(base_vmath_mod::sum_of_squares(x.data(), n), static_cast<double>((n - 1) * n * (2 * n - 1) / 6));
    // 2^54 and seven ones: added in turn the ones are lost; eight partial
    // sums added pairwise keep 4 of them (2^54 + 2 is a tie, rounded to
    // 2^54), with three more in the tail 8.
    std::vector<float> z = {134217728.0f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(base_vmath_mod::sum_of_squares(z.data(), 8), 18014398509481984.0 + 4.0);
    EXPECT_EQ(base_vmath_mod::sum_of_squares(z.data(), 11), 18014398509481984.0 + 8.0);
}

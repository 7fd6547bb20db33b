#include <gtest/gtest.h>

#include <cstdint>

#include "shotrand_rng.h"

// States worked out as 48271^k * seed mod (2^31 - 1).
TEST(ParkMiller, FirstStatesAndValues) {
    struct Case {
        std::int32_t seed;
        std::int32_t states[3];
        float values[3];
    };
    const Case cases[] = {
        {1, {48271, 182605794, 1291394886}, {2.2477935999631882e-05f, 0.08503244817256927f, 0.6013526320457458f}},
        {42, {2027382, 1226992407, 551494037}, {0.000944073311984539f, 0.5713628530502319f, 0.25680941343307495f}},
        // A state of 0 steps as -1, which is 2^31 - 2 modulo 2^31 - 1.
        {0, {2147435376, 1964877853, 856088761}, {0.9999775290489197f, 0.9149675369262695f, 0.39864739775657654f}},
        {2147483646, {2147435376, 1964877853, 856088761}, {0.9999775290489197f, 0.9149675369262695f, 0.39864739775657654f}},
        {-5, {2147242292, 1234454677, 2132960158}, {0.9998875856399536f, 0.5748377442359924f, 0.9932369589805603f}},
        // A multiple of the modulus steps to the modulus itself, never to 0.
        {2147483647, {2147483647, 2147483647, 2147483647}, {0.99999988f, 0.99999988f, 0.99999988f}},
        {-2147483647, {2147483647, 2147483647, 2147483647}, {0.99999988f, 0.99999988f, 0.99999988f}},
    };
    for (const auto& c : cases) {
        shotrand_rng::ParkMiller g;
        g.srand(c.seed);
        for (int k = 0; k < 3; ++k) {
            float v = g.rand();
            EXPECT_EQ(g.state(), c.states[k]) << "seed " << c.seed << " draw " << k;
            EXPECT_EQ(v, c.values[k]) << "seed " << c.seed << " draw " << k;
        }
    }
}

TEST(ParkMiller, CappedBelowOne) {
    shotrand_rng::ParkMiller g;
    // 2147483646 = 48271 * x mod m for x = the inverse image; step from there.
    // Search the state whose successor is m - 1 through the inverse multiplier.
    const std::int64_t m = 2147483647, inv = 1899818559;  // 48271 * inv = 1 mod m
    ASSERT_EQ((48271 * inv) % m, 1);
    g.srand(static_cast<std::int32_t>((m - 1) * inv % m));
    float v = g.rand();
    EXPECT_EQ(g.state(), m - 1);
    EXPECT_EQ(v, 0.99999988f);
    EXPECT_LT(v, 1.0f);
}

// Only non-zero multiples of the modulus leave the generator at one value.
TEST(ParkMiller, ConstantSeeds) {
    const struct {
        std::int32_t seed;
        bool constant;
    } cases[] = {{2147483647, true}, {-2147483647, true}, {0, false},          {1, false},
                 {-1, false},        {2147483646, false}, {-2147483646, false}, {INT32_MIN, false}};
    for (const auto& c : cases) EXPECT_EQ(shotrand_rng::ParkMiller::constant_from(c.seed), c.constant) << c.seed;
}

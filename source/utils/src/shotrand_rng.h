// The minimal-standard uniform generator (multiplier 48271, modulus 2^31 - 1),
// stepped by Schrage's method in 32-bit arithmetic.
#pragma once

#include <cstdint>

namespace shotrand_rng {

class ParkMiller {
public:
    // Sets the state to the seed.
    void srand(std::int32_t seed) { state_ = seed; }

    // Advances the state and returns state * 2^-31 in single precision,
    // capped below 1.
    float rand() {
        constexpr std::int32_t a = 48271, m = 2147483647, q = m / a, r = m % a;
        std::int32_t s = state_ == 0 ? -1 : state_;
        std::int32_t hi = s / q;
        std::int32_t lo = s % q;
        std::int32_t t = a * lo - r * hi;
        if (t <= 0) t += m;  // into 1 .. m
        state_ = t;
        float v = static_cast<float>(state_) * 4.656612873077392578125e-10f;  // 2^-31
        return v < 0.99999988f ? v : 0.99999988f;
    }

    std::int32_t state() const { return state_; }

    // True when the generator started from seed returns one value forever
    // (a seed that is a non-zero multiple of the modulus).
    static bool constant_from(std::int32_t seed) {
        ParkMiller g;
        g.srand(seed);
        g.rand();
        const std::int32_t first = g.state();
        g.rand();
        return g.state() == first;
    }

private:
    std::int32_t state_ = 1;
};

}  // namespace shotrand_rng

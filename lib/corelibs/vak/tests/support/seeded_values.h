// Reproducible sample values for the tests' data sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsupport {

// n values in [-1, 1) from seed (a linear congruential sequence), times scale.
inline std::vector<float> seeded_values(std::size_t n, std::uint32_t seed, float scale = 1.0f) {
    std::vector<float> c(n);
    for (float& v : c) {
        seed = seed * 1664525u + 1013904223u;
        v = (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f) * scale;
    }
    return c;
}

}  // namespace testsupport

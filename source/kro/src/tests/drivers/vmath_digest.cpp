// Prints the instruction sets the processor offers and one digest of the
// bits that base_vmath_mod gives over a fixed set of arguments: the same
// build run as other processors must print the same digest.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "base_vmath_mod.h"

namespace {

// FNV-1a over 32-bit words.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void add(std::uint32_t w) {
        for (int k = 0; k < 4; ++k) {
            h ^= (w >> (8 * k)) & 0xffu;
            h *= 1099511628211ull;
        }
    }
    void add(float f) { add(std::bit_cast<std::uint32_t>(f)); }
};

}  // namespace

int main() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    std::printf("avx512f=%d avx2=%d\n", __builtin_cpu_supports("avx512f") ? 1 : 0,
                __builtin_cpu_supports("avx2") ? 1 : 0);
#endif
    // Every 1009th bit pattern of both signs up to the vector paths' ranges
    // and a little beyond, then the edges.
    std::vector<float> x;
    const auto top = std::bit_cast<std::uint32_t>(1.0e6f);
    for (std::uint32_t b = 0; b <= top; b += 1009) {
        x.push_back(std::bit_cast<float>(b));
        x.push_back(-std::bit_cast<float>(b));
    }
    for (float e : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()})
        x.push_back(e);
    const auto n = static_cast<std::int64_t>(x.size());
    std::vector<float> s(x.size()), c(x.size()), e(x.size());
    base_vmath_mod::sincos_run(x.data(), s.data(), c.data(), n);
    base_vmath_mod::exp_run(x.data(), e.data(), n);
    // The values of the functions' own paths apart from those left to the C
    // library (beyond their ranges), which may differ between libraries.
    Digest d, lib;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float a = x[i] < 0.0f ? -x[i] : x[i];
        (a <= base_vmath_mod::kSincosRange ? d : lib).add(s[i]);
        (a <= base_vmath_mod::kSincosRange ? d : lib).add(c[i]);
        (x[i] >= base_vmath_mod::kExpLow && x[i] <= base_vmath_mod::kExpHigh ? d : lib).add(e[i]);
    }
    // The reductions over every prefix length up to 40, then the whole run.
    for (std::int64_t m = 0; m <= n; m = m < 40 ? m + 1 : n + (m == n)) {
        const double q = base_vmath_mod::sum_of_squares(x.data() + 8, m < 8 ? m : m - 8);
        const auto qb = std::bit_cast<std::uint64_t>(q);
        d.add(static_cast<std::uint32_t>(qb));
        d.add(static_cast<std::uint32_t>(qb >> 32));
        d.add(static_cast<std::uint32_t>(base_vmath_mod::all_finite(x.data(), m)));
        d.add(static_cast<std::uint32_t>(base_vmath_mod::all_within(x.data(), m, -1.0f, 1.0f)));
    }
    std::printf("vmath digest %016llx over %lld arguments\n", static_cast<unsigned long long>(d.h),
                static_cast<long long>(n));
    std::printf("C library digest %016llx\n", static_cast<unsigned long long>(lib.h));
    return 0;
}

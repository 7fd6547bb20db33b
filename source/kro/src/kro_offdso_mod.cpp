/*
 * Scales an image slice in place by a factor that depends only on the offset length of each plane.
 * The type check, the return for empty axes and the size check all come before the first write, so
 * a refused call leaves the slice as it was. The axes give both the offsets and hmax, which holds
 * for the whole call, so a weight is worked out once per offset pair and then applied to its
 * lateral plane.
 */
#include "kro_offdso_mod.h"

#include <algorithm>
#include <cmath>

#include "console_line.h"
#include "guarded_exit.h"

namespace kro_offdso_mod {

namespace {

// ln(10^6): the taper reaches 1 - 1e-6 at hmax.
constexpr float kTaperDecay = 13.815511f;

// Samples are evenly spaced, so the largest magnitude sits at one end: o = -200, d = 20, n = 16
// gives last = 100 and the result 200. Needs n of at least 1.
float end_magnitude(const base_struct_mod::axis& a) {
    const float last = a.o + static_cast<float>(a.n - 1) * a.d;
    return std::max(std::fabs(last), std::fabs(a.o));
}

}  // namespace

void kro_offdso_check(std::int32_t dsotyp) {
    if (dsotyp != 1 && dsotyp != 2) core::stop_program([] { core::console_line("dsotyp = [1]/2 "); });
}

std::int32_t kro_offdso_oper(core::FArray<float, 4>& imag, const base_struct_mod::axis& ahx,
                             const base_struct_mod::axis& ahy, float hcut, std::int32_t dsotyp) {
    kro_offdso_check(dsotyp);
    if (ahx.n <= 0 || ahy.n <= 0) return 0;
    if (ahx.n > imag.extent(0) || ahy.n > imag.extent(1))
        core::stop_program([&] {
            core::console_line("ERROR: offset axes larger than the image slice: nhx, nhy =", ahx.n,
                               ahy.n, "slice:", imag.extent(0), imag.extent(1));
        });

    const float hxmax = end_magnitude(ahx);
    const float hymax = end_magnitude(ahy);
    const float hmax = std::sqrt(hxmax * hxmax + hymax * hymax);
    float damp = 0.0f;
    // With hmax = 500 and hcut = 100 damp is about 8.63e-5, so hh = 300 gets the weight 1 -
    // exp(-3.45), about 0.968.
    if (dsotyp == 2) damp = kTaperDecay / ((hmax - hcut) * (hmax - hcut));

    const auto lhx = imag.lbound(0), lhy = imag.lbound(1);
    const auto lx = imag.lbound(2), ux = imag.ubound(2);
    const auto ly = imag.lbound(3), uy = imag.ubound(3);
    for (std::int32_t ihy = 1; ihy <= ahy.n; ++ihy) {
        const float hy = ahy.o + static_cast<float>(ihy - 1) * ahy.d;
        for (std::int32_t ihx = 1; ihx <= ahx.n; ++ihx) {
            const float hx = ahx.o + static_cast<float>(ihx - 1) * ahx.d;
            const float hh = std::sqrt(hx * hx + hy * hy);
            float wt = 0.0f;
            if (dsotyp == 1) {
                // No offset longer than 0 at all: nothing to weight up.
                if (hmax > 0.0f) wt = std::max(hh - hcut, 0.0f) / hmax;
            } else if (hh > hcut) {
                const float dh = hh - hcut;
                wt = 1.0f - std::exp(-damp * (dh * dh));
            }
            const auto jhx = lhx + ihx - 1, jhy = lhy + ihy - 1;
            for (auto iy = ly; iy <= uy; ++iy)
                for (auto ix = lx; ix <= ux; ++ix) imag(jhx, jhy, ix, iy) *= wt;
        }
    }
    return 0;
}

}  // namespace kro_offdso_mod

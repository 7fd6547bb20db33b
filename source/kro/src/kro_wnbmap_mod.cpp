/*
 * Both entry points share one filler that writes signed integer indices, then scales them in place
 * to angular wavenumbers, squared on request.
 */
#include "kro_wnbmap_mod.h"

#include <string>

#include "console_line.h"
#include "guarded_exit.h"

namespace kro_wnbmap_mod {

namespace {

void fill_map(core::FArray<float, 1>& k, std::int32_t n, float d, bool square, const char* who) {
    // An empty axis returns before the checks, so k is untouched and a zero d goes unreported.
    if (n <= 0) return;
    // The loops index from 1 to n; elements beyond n keep their values.
    if (k.extent(0) < n || k.lbound(0) != 1) {
        core::stop_program([who, n] { core::console_line(std::string(who) + ": map shorter than n =", n); });
    }
    if (d == 0.0f) {
        core::stop_program([who] { core::console_line(std::string(who) + ": axis interval d is zero"); });
    }
    for (std::int32_t i = 1; i <= n; ++i) k(i) = 0.0f;
    if (n != 1) {
        // Integer division sets the split: n = 4 gives 0, 1, 2, -1 and n = 5 gives 0, 1, 2, -2,
        // -1.
        for (std::int32_t i = 1; i <= n / 2 + 1; ++i) k(i) = static_cast<float>(i - 1);
        for (std::int32_t i = n / 2 + 2; i <= n; ++i) k(i) = static_cast<float>(i - 1 - n);
    }
    const float nd = static_cast<float>(n) * d;
    const float twopi = 6.2831855f;
    for (std::int32_t i = 1; i <= n; ++i) {
        k(i) = k(i) / nd * twopi;
        if (square) k(i) = k(i) * k(i);
    }
}

}  // namespace

void k2_map(core::FArray<float, 1>& k, std::int32_t n, float d) { fill_map(k, n, d, true, "k2_map"); }

void k_map(core::FArray<float, 1>& k, std::int32_t n, float d) { fill_map(k, n, d, false, "k_map"); }

}  // namespace kro_wnbmap_mod

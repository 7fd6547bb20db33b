/*
 * Fills the first n elements of a vector, counted from its own lower bound, with a taper that
 * climbs from 0.08 to 1.
 */
#include "base_window_mod.h"

#include <cmath>

#include "console_line.h"
#include "guarded_exit.h"

namespace base_window_mod {

void hammiwin1d(core::FArray<float, 1>& win, std::int32_t n) {
    if (n < 1) return;
    if (static_cast<std::int64_t>(win.size()) < n)
        core::stop_program([&] { core::console_line("ERROR: hammiwin1d: window of", win.extent(0), "for n =", n); });
    const std::int64_t i0 = win.lbound(0);
    // For a single sample the formula below would divide by n - 1 = 0.
    if (n == 1) {
        win(i0) = 1.0f;
        return;
    }
    const float pi = 3.1415927f;
    for (std::int32_t i = 1; i <= n; ++i) {
        const float arg = pi * static_cast<float>(i - 1) / static_cast<float>(n - 1) - pi;
        win(i0 + i - 1) = 0.54f + 0.46f * std::cos(arg);
    }
}

}  // namespace base_window_mod

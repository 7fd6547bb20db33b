// The benchmarks' slice: its wavenumber maps at sampling d, and a velocity
// that varies sideways (smoothly, and a little more along x).
#pragma once

#include <cmath>

#include "farray.h"
#include "kro_wnbmap_mod.h"

namespace bench_slice {

inline void maps(int n, float d, core::FArray<float, 1>& kx2, core::FArray<float, 1>& ky2) {
    kx2.resize(n);
    ky2.resize(n);
    kro_wnbmap_mod::k2_map(kx2, n, d);
    kro_wnbmap_mod::k2_map(ky2, n, d);
}

inline core::FArray<float, 2> velocity(int n) {
    core::FArray<float, 2> vel(n, n);
    for (int iy = 1; iy <= n; ++iy)
        for (int ix = 1; ix <= n; ++ix)
            vel(ix, iy) = 2000.0f + 800.0f * std::sin(0.05f * ix) * std::cos(0.03f * iy) + 0.5f * ix;
    return vel;
}

}  // namespace bench_slice

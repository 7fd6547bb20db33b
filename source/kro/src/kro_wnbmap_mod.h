// Wavenumber axes of the propagation grid in the output order of the 2-D
// transforms: zero first, then the positive numbers (Nyquist positive for an
// even count), then the negative ones ending with -1.
#pragma once

#include <cstdint>

#include "farray.h"

namespace kro_wnbmap_mod {

// k(1..n) = (2*pi*m_i / (n*d))**2. k must hold at least n elements; d must not
// be zero.
void k2_map(core::FArray<float, 1>& k, std::int32_t n, float d);

// k(1..n) = 2*pi*m_i / (n*d).
void k_map(core::FArray<float, 1>& k, std::int32_t n, float d);

}  // namespace kro_wnbmap_mod

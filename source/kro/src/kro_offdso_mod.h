// Subsurface-offset weights of the differential-semblance objective: one
// depth slice imag(hx, hy, x, y) is multiplied, offset pair by offset pair,
// by a weight of the offset length h = sqrt(hx^2 + hy^2):
//   dsotyp 1 (ramp):  max(h - hcut, 0) / hmax
//   dsotyp 2 (taper): 0 for h <= hcut, else 1 - exp(-damp (h - hcut)^2)
//                     with damp = 13.815511 / (hmax - hcut)^2
// where hmax is the length of the offset vector made of the largest end
// magnitudes of the two axes. Single precision throughout.
#pragma once

#include <cstdint>

#include "base_struct_mod.h"
#include "farray.h"

namespace kro_offdso_mod {

// Weights the planes ihx = 1 .. ahx.n, ihy = 1 .. ahy.n of imag in place
// (counted from the array's lower bounds; further planes are left alone);
// the lateral extents are the array's own. A dsotyp other than 1 or 2 stops
// the program (" dsotyp = [1]/2 ", status 3) before anything is changed, and
// so do offset axes longer than the array's first two extents. With
// hmax = 0 the ramp weight is 0. Returns 0.
std::int32_t kro_offdso_oper(core::FArray<float, 4>& imag, const base_struct_mod::axis& ahx,
                             const base_struct_mod::axis& ahy, float hcut, std::int32_t dsotyp);

// The stop of kro_offdso_oper for a dsotyp other than 1 or 2.
void kro_offdso_check(std::int32_t dsotyp);

}  // namespace kro_offdso_mod

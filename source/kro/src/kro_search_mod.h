// Search directions of a velocity update from gradient cubes held in data
// sets: steepest descent and nonlinear conjugate gradients. Every cube is a
// real single-precision (nx, ny, nz) cube on the sample counts of the caller's
// velocity axes, read and written whole; no state survives a call.
#pragma once

#include <cstdint>
#include <string_view>

#include "base_struct_mod.h"

namespace kro_search_mod {

// Added to the denominator of the conjugate-gradient factor: 2^-52.
inline constexpr double beta_eps = 2.220446049250313e-16;

// srch = -grdo, sample by sample in single precision. Returns 0.
std::int32_t kro_sdstep_oper(std::string_view srch_, std::string_view grdo_,
                             const base_struct_mod::vel_grid& vgrid);

// Polak-Ribiere update from the previous gradient (grdo_), the current one
// (grdp_) and the previous direction (srch_):
//   beta = max(sum grdp*(grdp - grdo) / (sum grdo^2 + beta_eps), 0), 0 on
//   restart or when the quotient is not a number; srch = -grdp + beta*srch.
// The new direction goes to srch_ and the current gradient to grdo_. Returns 0.
std::int32_t kro_cgstep_oper(std::string_view srch_, std::string_view grdo_,
                             std::string_view grdp_, const base_struct_mod::vel_grid& vgrid,
                             bool restart);

}  // namespace kro_search_mod

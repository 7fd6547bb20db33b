// Surface boundary condition of a frequency slice: in the wavenumber domain
// the slice is multiplied by i/(2 kz), kz the cosine of the propagation angle
// at the surface velocity, and every wavenumber beyond 85 degrees from the
// vertical is removed. The same operation serves every direction.
#pragma once

#include <cstdint>

#include "base_fftwv3_mod.h"
#include "farray.h"

namespace kro_sbcond_mod {

// wfld_slice (nx, ny) in place; it must be the block the plan pair was made
// on. ws and vsfc must be positive (the run stops otherwise).
void kro_sbcond(const base_fftwv3_mod::fft_block<2>& wfld_slice, const core::FArray<float, 1>& kx2,
                const core::FArray<float, 1>& ky2, float vsfc, float ws, std::int32_t nx, std::int32_t ny,
                const base_fftwv3_mod::plan_2d& plan_2dxf, const base_fftwv3_mod::plan_2d& plan_2dxi);

}  // namespace kro_sbcond_mod

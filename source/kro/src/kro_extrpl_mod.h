// One-way extrapolators of one complex frequency slice by one depth step:
// phase shift (ssr_phs) and split-step Fourier (ssr_ssf), with their two
// building blocks, the wavenumber-domain phase factor (phase_shift) and the
// space-domain split-step correction (ssf_correct).
//
// Sign: the phase applied is opsign in the forward step and -opsign in the
// adjoint; evanescent wavenumbers are always damped. Both extrapolators work
// in place on wfld_slice, which must be the block the plan pair was made on
// (forward plan_2dxf, inverse plan_2dxi, each unitary). The adjoint branch is
// the exact adjoint of the forward one.
//
// ws, vref (and, where read, every velocity of vmod_slice) must be positive
// and finite, and the slice, maps and velocity slice must have nx by ny
// samples: anything else stops the run with a message instead of filling the
// slice with infinities. Nothing is kept between calls; the procedures may
// run on many threads at once, each on its own slice and plan pair.
#pragma once

#include <complex>
#include <cstdint>

#include "base_fftwv3_mod.h"
#include "farray.h"

namespace kro_extrpl_mod {

using cmplx = std::complex<float>;
using slice_t = base_fftwv3_mod::fft_block<2>;
using plan_t = base_fftwv3_mod::plan_2d;

// Phase-shift step: forward transform, phase factor, inverse transform (the
// adjoint: inverse, conjugate phase, forward). vmod_slice is not read.
// Returns 0.
std::int32_t ssr_phs(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi);

// Split-step Fourier step: the phase-shift step followed by the split-step
// correction (the adjoint: the conjugate correction first). Returns 0.
std::int32_t ssr_ssf(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref, float ws,
                     float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign, const plan_t& plan_2dxf,
                     const plan_t& plan_2dxi);

// Multiplies a slice in the wavenumber domain by exp(i psign wov dz sqrt(kz2)),
// kz2 = 1 - ky2/wov^2 - kx2/wov^2, wov = ws/vref, where kz2 >= 0, and by
// exp(-wov dz sqrt(-kz2)) elsewhere. No transform.
void phase_shift(bool adj, const slice_t& wfld_slice, const core::FArray<float, 1>& kx2,
                 const core::FArray<float, 1>& ky2, float vref, float ws, float dz, std::int32_t nx, std::int32_t ny,
                 std::int32_t opsign);

// Multiplies a slice in space by exp(i psign wov dz (vref/v - 1)), v the
// local velocity.
void ssf_correct(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice, float vref, float ws,
                 float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign);

}  // namespace kro_extrpl_mod

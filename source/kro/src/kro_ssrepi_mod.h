// Multi-reference extrapolation of one frequency slice by one depth step: a
// single-reference step (kro_extrpl_mod::ssr_phs or ssr_ssf) runs once per
// reference velocity on the whole slice, and each lateral point keeps the
// result of the reference its own velocity maps to. The adjoint masks first,
// steps each masked part with the adjoint step and sums.
#pragma once

#include <complex>
#include <cstdint>

#include "base_fftwv3_mod.h"
#include "farray.h"
#include "kro_extrpl_mod.h"

namespace kro_ssrepi_mod {

using cmplx = std::complex<float>;
using slice_t = base_fftwv3_mod::fft_block<2>;
using plan_t = base_fftwv3_mod::plan_2d;

// The argument list of kro_extrpl_mod::ssr_phs.
using fxop_t = std::int32_t (*)(bool adj, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                                const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float vref,
                                float ws, float dz, std::int32_t nx, std::int32_t ny, std::int32_t opsign,
                                const plan_t& plan_2dxf, const plan_t& plan_2dxi);

// One step of wfld_slice in place with the references vref_slice(1..nvrf).
// nvrf = 1: one fxop call with vref_slice(1); iwrk2d and cwrk3d untouched.
// Otherwise iwrk2d (nx, ny) receives each point's reference (scanning up from
// the first while the next one is at least as close) and cwrk3d (nx, ny, >= 2)
// holds the input copy and the sum. With nvrf < 1 no reference runs and the
// slice comes back zero. A list shorter than nvrf or work arrays smaller than
// the slice stop the run. Returns 0.
std::int32_t ssr_epi(bool adj, fxop_t fxop, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& vref_slice, const core::FArray<float, 1>& kx2,
                     const core::FArray<float, 1>& ky2, float ws, float dz, std::int32_t nx, std::int32_t ny,
                     std::int32_t nvrf, std::int32_t opsign, core::FArray<std::int32_t, 2>& iwrk2d,
                     core::FArray<cmplx, 3>& cwrk3d, const plan_t& plan_2dxf, const plan_t& plan_2dxi);

// ---- the pieces of ssr_epi, shared with wavetomo's interpolating step -------

// Stops the run on a slice that is not nx by ny or a list shorter than nvrf
// and, with more than one reference, on a velocity slice, index map or
// weight map (when given) that is not nx by ny or a work array that is not
// (nx, ny, >= 2).
void ssr_epi_check(const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                   const core::FArray<float, 1>& vref_slice, std::int32_t nx, std::int32_t ny, std::int32_t nvrf,
                   const core::FArray<std::int32_t, 2>& iwrk2d, const core::FArray<cmplx, 3>& cwrk3d,
                   const core::FArray<float, 2>* fwrk2d);

// iwrk2d(ix, iy): the point's nearest reference, scanning up from the first
// while the next one is at least as close.
void ssr_epi_nearest(const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice,
                     std::int32_t nvrf, core::FArray<std::int32_t, 2>& iwrk2d);

// Runs fxop once per reference on the whole slice and combines the results
// by the maps: without fwrk2d each point takes the step of reference iwrk2d;
// with it, fwrk2d times the step of reference iwrk2d plus (1 - fwrk2d) times
// that of reference iwrk2d - 1. The adjoint is the exact transpose. Sums in
// single precision, reference by reference in ascending order. ratio: null,
// or vref(iwrk2d) / v - 1 per point made beforehand (split-step, no weights).
void ssr_epi_combine(bool adj, fxop_t fxop, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& vref_slice, const core::FArray<float, 1>& kx2,
                     const core::FArray<float, 1>& ky2, float ws, float dz, std::int32_t nx, std::int32_t ny,
                     std::int32_t nvrf, std::int32_t opsign, const core::FArray<std::int32_t, 2>& iwrk2d,
                     const core::FArray<float, 2>* fwrk2d, core::FArray<cmplx, 3>& cwrk3d,
                     const plan_t& plan_2dxf, const plan_t& plan_2dxi, const float* ratio = nullptr);

}  // namespace kro_ssrepi_mod

// wavetomo's extrapolation selector: one depth step of a frequency slice by
// the keyword of the library's set-up (kro_wfdexp_mod::kro_wfdexp_init and
// kro_wfdexp_clos, once per shot group). "phsft", "ssfou", "impfd" and
// "foufd" run the library's single-reference steps; "phspi" runs
// kro_ssrepi_olk_mod::ssr_epi with phase shift and the nearest reference,
// "ssfpi" with split-step Fourier, interpolating when the caller passes the
// weight slice fwrk2d. Called inside the parallel frequency loops, each
// thread with its own slice, work arrays and plan pair.
#pragma once

#include <cstdint>

#include "kro_wfdexp_mod.h"

namespace kro_wfdexp_olk_mod {

using kro_wfdexp_mod::cmplx;
using kro_wfdexp_mod::plan_t;
using kro_wfdexp_mod::slice_t;

// One depth step of wfld_slice in place (adj: the adjoint step; opsign the
// phase sign); arguments as kro_wfdexp_mod::kro_wfdexp_oper, plus the
// calling thread's weight slice fwrk2d (nx, ny), used by "ssfpi" only. The
// slice mean is the single-precision sum times (1/nx)/ny. Outside a set-up
// it stops the run. Returns 0.
std::int32_t kro_wfdexp_oper(bool adj, std::int32_t opsign, const slice_t& wfld_slice,
                             const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice,
                             float ws, core::FArray<std::int32_t, 2>& iwrk2d, core::FArray<float, 1>& rwrk1d,
                             core::FArray<cmplx, 1>& cwrk1d, core::FArray<cmplx, 3>& cwrk3d, const plan_t& plan_2dxf,
                             const plan_t& plan_2dxi, core::FArray<float, 2>* fwrk2d = nullptr);

}  // namespace kro_wfdexp_olk_mod

// wavetomo's multi-reference step: the library's step (kro_ssrepi_mod) with
// an optional weight map. With fwrk2d each point takes the linear
// interpolation between the steps of the two references that bracket its
// velocity; without it, the step of its nearest reference.
#pragma once

#include <cstdint>

#include "kro_ssrepi_mod.h"

namespace kro_ssrepi_olk_mod {

using kro_ssrepi_mod::cmplx;
using kro_ssrepi_mod::fxop_t;
using kro_ssrepi_mod::plan_t;
using kro_ssrepi_mod::slice_t;

// One step of wfld_slice in place with the references vref_slice(1..nvrf)
// (ascending, as kro_velref_olk_mod delivers them).
// nvrf = 1: one fxop call with vref_slice(1); the work arrays are untouched.
// Otherwise iwrk2d (nx, ny) receives each point's reference (with fwrk2d the
// upper one of its bracket) and fwrk2d (nx, ny) the weight of that reference
// (two references at most 0.005 times the slice maximum apart count as one);
// cwrk3d (nx, ny, >= 2) holds the input copy and the sum. Maps out of range
// print "!!! Sth is wrong about iwrk2d!" (or fwrk2d) and end the run
// ("!!WRONG!!", status 23). nvrf below 1, a list shorter than nvrf or work
// arrays that do not fit the slice stop the run. Returns 0.
std::int32_t ssr_epi(bool adj, fxop_t fxop, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& vref_slice, const core::FArray<float, 1>& kx2,
                     const core::FArray<float, 1>& ky2, float ws, float dz, std::int32_t nx, std::int32_t ny,
                     std::int32_t nvrf, std::int32_t opsign, core::FArray<std::int32_t, 2>& iwrk2d,
                     core::FArray<cmplx, 3>& cwrk3d, const plan_t& plan_2dxf, const plan_t& plan_2dxi,
                     core::FArray<float, 2>* fwrk2d = nullptr);

}  // namespace kro_ssrepi_olk_mod

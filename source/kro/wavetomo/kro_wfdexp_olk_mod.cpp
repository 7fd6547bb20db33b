/*
 * Selects and runs the extrapolation step for one depth slice. The geometry, keyword and reference
 * count come from the library's current settings, and the velocity statistics are computed anew in
 * each call. Keywords that need one velocity are finished by the library, and what remains goes to
 * the multi-reference step.
 */
#include "kro_wfdexp_olk_mod.h"

#include "kro_extrpl_mod.h"
#include "kro_ssrepi_olk_mod.h"
#include "kro_velref_mod.h"

namespace kro_wfdexp_olk_mod {

using kro_wfdexp_mod::kind;

std::int32_t kro_wfdexp_oper(bool adj, std::int32_t opsign, const slice_t& wfld_slice,
                             const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice,
                             float ws, core::FArray<std::int32_t, 2>& iwrk2d, core::FArray<float, 1>& rwrk1d,
                             core::FArray<cmplx, 1>& cwrk1d, core::FArray<cmplx, 3>& cwrk3d, const plan_t& plan_2dxf,
                             const plan_t& plan_2dxi, core::FArray<float, 2>* fwrk2d) {
    const kro_wfdexp_mod::settings& s = kro_wfdexp_mod::kro_wfdexp_settings();
    const kro_velref_mod::slice_stats v = kro_wfdexp_mod::kro_wfdexp_stats(vmod_slice);
    // Keep this order of operations: another rounding of the mean would change the results of the
    // steps that use it.
    const float vavr = v.vsum * ((1.0f / static_cast<float>(s.geom.nx)) / static_cast<float>(s.geom.ny));
    // True means that the slice has already been stepped, so going on would step it twice.
    if (kro_wfdexp_mod::kro_wfdexp_single(adj, opsign, wfld_slice, vmod_slice, ws, v.vmin, vavr, rwrk1d, cwrk1d,
                                          plan_2dxf, plan_2dxi))
        return 0;
    const bool phase_shift = s.op == kind::phspi;
    // The reference count is the one from the set-up, so vref_slice must hold at least that many
    // entries.
    kro_ssrepi_olk_mod::ssr_epi(adj, phase_shift ? kro_extrpl_mod::ssr_phs : kro_extrpl_mod::ssr_ssf, wfld_slice,
                                vmod_slice, vref_slice, *s.kx2, *s.ky2, ws, s.dz, s.geom.nx, s.geom.ny, s.extrap.nvrf, opsign,
                                iwrk2d, cwrk3d, plan_2dxf, plan_2dxi, phase_shift ? nullptr : fwrk2d);
    return 0;
}

}  // namespace kro_wfdexp_olk_mod

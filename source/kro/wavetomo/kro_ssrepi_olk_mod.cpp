/*
 * Takes one depth step of a slice whose velocity varies from point to point, using a list of
 * reference velocities. The step first gives each point an index into that list, either the
 * nearest reference or the upper end of its bracket with a weight, and checks the range of these
 * maps. It then passes the maps with the extrapolator fxop to the library's combine step, which
 * updates the slice. A single reference skips the maps and calls fxop directly.
 */
#include "kro_ssrepi_olk_mod.h"

#include <algorithm>
#include <cmath>

#include "console_line.h"
#include "guarded_exit.h"
#include "kro_velref_mod.h"
#include "kro_wfdexp_mod.h"
#include "vak_surface.h"

namespace kro_ssrepi_olk_mod {

namespace {

[[noreturn]] void wrong() {
    static const char msg[] = "!!WRONG!!";
    erexit_(msg, sizeof msg - 1);
}

// With interpolation: the upper reference of each point's bracket and its
// weight; points at or beyond the ends of the list take the end reference
// whole, and so does a value that compares false with every reference.
void bracket_maps(const core::FArray<float, 2>& vmod_slice, const float* vref, std::int32_t nvrf, float vmax,
                  core::FArray<std::int32_t, 2>& iwrk2d, core::FArray<float, 2>& fwrk2d) {
    // The end branches below set no weight, so they depend on this fill for their 1.
    fwrk2d.fill(1.0f);
    const float merge = 0.005f * vmax;
    const float* vel = vmod_slice.data();
    std::int32_t* map = iwrk2d.data();
    float* wt = fwrk2d.data();
    const std::size_t n = iwrk2d.size();
    for (std::size_t k = 0; k < n; ++k) {
        const float v = vel[k];
        if (v <= vref[0]) {
            map[k] = 1;
        } else if (v >= vref[nvrf - 1]) {
            map[k] = nvrf;
        } else {
            // Searching from the top makes a value equal to an inner reference the lower end of
            // the bracket above it. With references 1500, 2000, 3000, the value 2000 gets index 3
            // and weight 0, which leaves the whole step to reference 2.
            for (std::int32_t i = nvrf - 1; i >= 1; --i) {
                const float d = v - vref[i - 1];
                if (d >= 0.0f) {
                    // Inside the bracket s is the spacing of the two references. For 1750 between
                    // 1500 and 2000, d is 250, s is 500 and the weight 0.5.
                    const float s = std::fabs(v - vref[i]) + d;
                    map[k] = i + 1;
                    // For a positive slice maximum this test also keeps coinciding references,
                    // where s is 0, out of the division.
                    wt[k] = s <= merge ? 1.0f : d / s;
                    break;
                }
            }
        }
    }
    const auto [fmin, fmax] = std::minmax_element(fwrk2d.begin(), fwrk2d.end());
    if (*fmin < 0.0f || *fmax > 1.0f) {
        core::console_line("!!! Sth is wrong about fwrk2d!", *fmin, "/", *fmax);
        wrong();
    }
}

}  // namespace

std::int32_t ssr_epi(bool adj, fxop_t fxop, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& vref_slice, const core::FArray<float, 1>& kx2,
                     const core::FArray<float, 1>& ky2, float ws, float dz, std::int32_t nx, std::int32_t ny,
                     std::int32_t nvrf, std::int32_t opsign, core::FArray<std::int32_t, 2>& iwrk2d,
                     core::FArray<cmplx, 3>& cwrk3d, const plan_t& plan_2dxf, const plan_t& plan_2dxi,
                     core::FArray<float, 2>* fwrk2d) {
    if (nvrf < 1) core::stop_program([] { core::console_line("ERROR: ssr_epi: nvrf below 1"); });
    kro_ssrepi_mod::ssr_epi_check(wfld_slice, vmod_slice, vref_slice, nx, ny, nvrf, iwrk2d, cwrk3d, fwrk2d);
    const float* vref = vref_slice.data();
    if (nvrf == 1) {
        fxop(adj, wfld_slice, vmod_slice, kx2, ky2, vref[0], ws, dz, nx, ny, opsign, plan_2dxf, plan_2dxi);
        return 0;
    }

    // bracket_maps writes no index for a NaN velocity, so this fill leaves such a point on
    // reference 1.
    iwrk2d.fill(1);
    if (fwrk2d == nullptr) {
        kro_ssrepi_mod::ssr_epi_nearest(vmod_slice, vref_slice, nvrf, iwrk2d);
    } else {
        const float vmax = kro_wfdexp_mod::kro_wfdexp_stats(vmod_slice).vmax;
        bracket_maps(vmod_slice, vref, nvrf, vmax, iwrk2d, *fwrk2d);
    }
    const auto [imin, imax] = std::minmax_element(iwrk2d.begin(), iwrk2d.end());
    if (*imin < 1 || *imax > nvrf) {
        core::console_line("!!! Sth is wrong about iwrk2d!", *imin, ":", *imax);
        wrong();
    }
    kro_ssrepi_mod::ssr_epi_combine(adj, fxop, wfld_slice, vmod_slice, vref_slice, kx2, ky2, ws, dz, nx, ny, nvrf,
                                    opsign, iwrk2d, fwrk2d, cwrk3d, plan_2dxf, plan_2dxi);
    return 0;
}

}  // namespace kro_ssrepi_olk_mod

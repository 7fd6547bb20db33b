/*
 * Applies an extrapolation step that takes one reference velocity to a slice whose velocity
 * varies, by running it once per reference and merging the results point by point. ssr_epi checks
 * the shapes, maps each point to a reference and hands over to ssr_epi_combine; with a single
 * reference it calls the step directly. The index map and the two-plane work array belong to the
 * caller and are overwritten when there are several references. ssr_epi_combine can also blend two
 * neighbouring references through a weight map, which ssr_epi does not use.
 */
#include "kro_ssrepi_mod.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "console_line.h"
#include "guarded_exit.h"

namespace kro_ssrepi_mod {

namespace {

[[noreturn]] void refuse(const char* what) {
    core::stop_program([what] { core::console_line("ERROR: ssr_epi:", what); });
}

}  // namespace

void ssr_epi_check(const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                   const core::FArray<float, 1>& vref_slice, std::int32_t nx, std::int32_t ny, std::int32_t nvrf,
                   const core::FArray<std::int32_t, 2>& iwrk2d, const core::FArray<cmplx, 3>& cwrk3d,
                   const core::FArray<float, 2>* fwrk2d) {
    if (nx < 1 || ny < 1 || wfld_slice.extent(0) != nx || wfld_slice.extent(1) != ny)
        refuse("the slice is not nx by ny");
    if (static_cast<std::int64_t>(vref_slice.size()) < nvrf) refuse("fewer reference velocities than nvrf");
    // A single reference needs no map, weights or work planes, so their shapes do not matter.
    if (nvrf == 1) return;
    if (vmod_slice.extent(0) != nx || vmod_slice.extent(1) != ny) refuse("the velocity slice is not nx by ny");
    if (iwrk2d.extent(0) != nx || iwrk2d.extent(1) != ny) refuse("the index map is not nx by ny");
    if (fwrk2d != nullptr && (fwrk2d->extent(0) != nx || fwrk2d->extent(1) != ny))
        refuse("the weight map is not nx by ny");
    // Two planes are enough for any nvrf, because results are accumulated instead of being kept
    // per reference.
    if (cwrk3d.extent(0) != nx || cwrk3d.extent(1) != ny || cwrk3d.extent(2) < 2)
        refuse("the work array is not nx by ny by 2");
}

// Walks up the references while the next one is at least as near, and stops at the first that is
// farther, so vref_slice has to be in monotonic order. Ties go to the later one: with 1500, 2000,
// 3000 and v = 2500, both distances to the last two are 500 and the index is 3. Indices count from
// 1.
void ssr_epi_nearest(const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice,
                     std::int32_t nvrf, core::FArray<std::int32_t, 2>& iwrk2d) {
    const float* v = vmod_slice.data();
    const float* vref = vref_slice.data();
    std::int32_t* map = iwrk2d.data();
    const std::size_t n = iwrk2d.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::int32_t j = 1;
        while (j < nvrf && std::fabs(v[k] - vref[j]) <= std::fabs(v[k] - vref[j - 1])) ++j;
        map[k] = j;
    }
}

// The forward case steps the whole input with each reference and then selects or weights the
// points. The adjoint reverses that order: it selects or weights the input first, steps it, and
// sums the results over the full slice.
void ssr_epi_combine(bool adj, fxop_t fxop, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& vref_slice, const core::FArray<float, 1>& kx2,
                     const core::FArray<float, 1>& ky2, float ws, float dz, std::int32_t nx, std::int32_t ny,
                     std::int32_t nvrf, std::int32_t opsign, const core::FArray<std::int32_t, 2>& iwrk2d,
                     const core::FArray<float, 2>* fwrk2d, core::FArray<cmplx, 3>& cwrk3d,
                     const plan_t& plan_2dxf, const plan_t& plan_2dxi, const float* ratio) {
    const std::int64_t n = static_cast<std::int64_t>(nx) * ny;
    const float* vref = vref_slice.data();
    const std::int32_t* map = iwrk2d.data();
    const float* wt = fwrk2d != nullptr ? fwrk2d->data() : nullptr;
    cmplx* w = wfld_slice.data();
    cmplx* in = cwrk3d.data();  // plane 1: the input
    cmplx* out = in + n;        // plane 2: the result
    // The step works in place on the slice, so the input is saved here for every later pass.
    std::copy(w, w + n, in);
    std::fill(out, out + n, cmplx{});
    // The forward steps of the library write only the points they keep.
    const bool phs = fxop == &kro_extrpl_mod::ssr_phs, ssf = fxop == &kro_extrpl_mod::ssr_ssf;
    bool spectrum = false;
    float scale = 1.0f;
    for (std::int32_t ivrf = 1; ivrf <= nvrf; ++ivrf) {
        if (!adj && (phs || ssf) && wt == nullptr) {
            kro_extrpl_mod::select_step(wfld_slice, in, spectrum, scale, out, map, ivrf, ssf, vmod_slice, ratio, kx2, ky2,
                                        vref[ivrf - 1], ws, dz, nx, ny, opsign, plan_2dxf, plan_2dxi);
        } else if (!adj) {
            // The previous pass left its own result in the slice, so each reference starts again
            // from the saved input.
            std::copy(in, in + n, w);
            fxop(adj, wfld_slice, vmod_slice, kx2, ky2, vref[ivrf - 1], ws, dz, nx, ny, opsign, plan_2dxf, plan_2dxi);
            if (wt == nullptr) {
                for (std::int64_t k = 0; k < n; ++k)
                    if (map[k] == ivrf) out[k] = w[k];
            } else {
                // A point with map 2 and weight 0.75 takes 0.75 of reference 2 and 0.25 of
                // reference 3. A point mapped to nvrf receives only its wt share, as no pass
                // follows for the remainder.
                for (std::int64_t k = 0; k < n; ++k) {
                    if (map[k] == ivrf) out[k] += wt[k] * w[k];
                    if (map[k] == ivrf + 1) out[k] += (1.0f - wt[k]) * w[k];
                }
            }
        } else {
            if (wt == nullptr) {
                for (std::int64_t k = 0; k < n; ++k) w[k] = map[k] == ivrf ? in[k] : cmplx{};
            } else {
                for (std::int64_t k = 0; k < n; ++k) {
                    w[k] = map[k] == ivrf ? wt[k] * in[k] : cmplx{};
                    if (map[k] == ivrf + 1) w[k] += (1.0f - wt[k]) * in[k];
                }
            }
            fxop(adj, wfld_slice, vmod_slice, kx2, ky2, vref[ivrf - 1], ws, dz, nx, ny, opsign, plan_2dxf, plan_2dxi);
            // Summed without a mask, because the step can spread the selected points over the
            // whole slice.
            for (std::int64_t k = 0; k < n; ++k) out[k] += w[k];
        }
    }
    std::copy(out, out + n, w);
}

std::int32_t ssr_epi(bool adj, fxop_t fxop, const slice_t& wfld_slice, const core::FArray<float, 2>& vmod_slice,
                     const core::FArray<float, 1>& vref_slice, const core::FArray<float, 1>& kx2,
                     const core::FArray<float, 1>& ky2, float ws, float dz, std::int32_t nx, std::int32_t ny,
                     std::int32_t nvrf, std::int32_t opsign, core::FArray<std::int32_t, 2>& iwrk2d,
                     core::FArray<cmplx, 3>& cwrk3d, const plan_t& plan_2dxf, const plan_t& plan_2dxi) {
    ssr_epi_check(wfld_slice, vmod_slice, vref_slice, nx, ny, nvrf, iwrk2d, cwrk3d, nullptr);
    if (nvrf == 1) {
        fxop(adj, wfld_slice, vmod_slice, kx2, ky2, vref_slice.data()[0], ws, dz, nx, ny, opsign, plan_2dxf,
             plan_2dxi);
        return 0;
    }
    // The map has to be filled before ssr_epi_combine reads it.
    ssr_epi_nearest(vmod_slice, vref_slice, nvrf, iwrk2d);
    ssr_epi_combine(adj, fxop, wfld_slice, vmod_slice, vref_slice, kx2, ky2, ws, dz, nx, ny, nvrf, opsign, iwrk2d,
                    nullptr, cwrk3d, plan_2dxf, plan_2dxi);
    return 0;
}

}  // namespace kro_ssrepi_mod

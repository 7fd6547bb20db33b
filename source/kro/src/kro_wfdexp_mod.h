// The extrapolator of a shot group: one depth step of a frequency slice by
// the extrapolator that the keyword oper selects.
//   "phsft"  phase shift (kro_extrpl_mod::ssr_phs) about the slice's mean
//   "ssfou"  split-step Fourier (ssr_ssf) about the slice's mean
//   "impfd"  implicit finite differences (ssr_ifd) about the slice's minimum
//   "foufd"  Fourier finite differences (ssr_ffd) about 0.99 times the minimum
//            (both with their band kept apart and the local damping)
//   "phspi"  multi-reference phase shift (kro_ssrepi_mod::ssr_epi with ssr_phs)
//   "ssfpi"  multi-reference split-step (ssr_epi with ssr_ssf)
// The multi-reference forms step with the depth slice's reference velocities
// (kro_velref_mod::kro_velref_oper).
//
// init once per shot group and clos after it, in serial code; oper inside
// the parallel frequency loops, each thread with its own slice, work arrays
// and plan pair. The set-up is only read by oper.
#pragma once

#include <complex>
#include <cstdint>
#include <span>

#include "base_fftwv3_mod.h"
#include "base_struct_mod.h"
#include "farray.h"
#include "fixstr.h"
#include "kro_velref_mod.h"

namespace kro_wfdexp_mod {

using cmplx = std::complex<float>;
using slice_t = base_fftwv3_mod::fft_block<2>;
using plan_t = base_fftwv3_mod::plan_2d;

// Stops the run when the settings name no extrapolator, when "phspi" or
// "ssfpi" get fewer than one reference velocity, or when pdip is not a dip
// of "impfd" or "foufd" (the extrapolators' own messages).
void kro_wfdexp_check(const base_struct_mod::extrap_settings& extrap);

// Keeps references to kx2_in and ky2_in (the caller's squared-wavenumber
// maps, which must outlive the shot group) and copies the slice geometry,
// the depth step and the extrapolator settings. An oper other than the six
// keywords, or nvrf below 1 with "phspi" or "ssfpi", stops the run.
// Returns 0.
std::int32_t kro_wfdexp_init(const core::FArray<float, 1>& kx2_in, const core::FArray<float, 1>& ky2_in,
                             const base_struct_mod::slice_geom& geom_in, float dz_in,
                             const base_struct_mod::extrap_settings& extrap_in);

// One depth step of wfld_slice in place (adj: the adjoint step; opsign the
// phase sign). vmod_slice is the velocity of the layer crossed, vref_slice
// its reference velocities (read by "phspi" and "ssfpi" only), ws the
// angular frequency. Work arrays of the calling thread: iwrk2d (nx, ny) and
// cwrk3d (nx, ny, 2) for "phspi" and "ssfpi", rwrk1d (nx + ny) and cwrk1d
// (5 (nx + ny)) for "impfd" and "foufd"; the others are neither read nor
// written and may be empty. plan_2dxf and plan_2dxi are the pair made on
// wfld_slice. Called outside a set-up, it stops the run. Returns 0.
std::int32_t kro_wfdexp_oper(bool adj, std::int32_t opsign, const slice_t& wfld_slice,
                             const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice,
                             float ws, core::FArray<std::int32_t, 2>& iwrk2d, core::FArray<float, 1>& rwrk1d,
                             core::FArray<cmplx, 1>& cwrk1d, core::FArray<cmplx, 3>& cwrk3d, const plan_t& plan_2dxf,
                             const plan_t& plan_2dxi);

// Work of one depth slice made once, in serial code, before the parallel
// frequency loop: the velocity statistics of the selector, the reference index
// map of "phspi" and "ssfpi", the ratios vref / v of the split-step
// correction. kro_wfdexp_oper uses it for that vmod_slice and vref_slice
// (same arrays, same reference velocities) until the next prepare, init or
// clos; prepare again after changing the slice's values. Without it, oper
// makes the same values itself on every call.
void kro_wfdexp_prepare(const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice);

// Statistics of vmod_slice: those the last prepare made when it is that
// slice, else made now.
kro_velref_mod::slice_stats kro_wfdexp_stats(const core::FArray<float, 2>& vmod_slice);

// Forgets the grid (sizes and steps 0) and the wavenumber maps; the other
// settings stay. Returns 0.
std::int32_t kro_wfdexp_clos();

// ---- shared with wavetomo's selector ----------------------------------------

enum class kind { phsft, ssfou, impfd, foufd, phspi, ssfpi, none };

// The set-up stored by init.
struct settings {
    const core::FArray<float, 1>* kx2 = nullptr;
    const core::FArray<float, 1>* ky2 = nullptr;
    base_struct_mod::slice_geom geom;
    float dz = 0.0f;
    base_struct_mod::extrap_settings extrap;
    kind op = kind::none;
};

// The set-up in force; outside a set-up (before init, after clos) it stops
// the run.
const settings& kro_wfdexp_settings();

// The single-reference steps of the stored keyword: "phsft" and "ssfou" about
// vavr, "impfd" about vmin, "foufd" about 0.99 vmin, with the prepared values
// of the slice where vmin and vavr are its prepared statistics. Returns
// false, the slice untouched, for "phspi" and "ssfpi"; stops the run outside
// a set-up.
bool kro_wfdexp_single(bool adj, std::int32_t opsign, const slice_t& wfld_slice,
                       const core::FArray<float, 2>& vmod_slice, float ws, float vmin, float vavr,
                       core::FArray<float, 1>& rwrk1d, core::FArray<cmplx, 1>& cwrk1d, const plan_t& plan_2dxf,
                       const plan_t& plan_2dxi);

// ---- the step as an operator ------------------------------------------------

// What one thread hands the extrapolator: its slice, on which the plan pair
// was made, its work arrays (as kro_wfdexp_oper needs them) and the pair.
struct thread_work {
    slice_t slice;
    core::FArray<std::int32_t, 2>* iwrk2d = nullptr;
    core::FArray<float, 1>* rwrk1d = nullptr;
    core::FArray<cmplx, 1>* cwrk1d = nullptr;
    core::FArray<cmplx, 3>* cwrk3d = nullptr;
    const plan_t* plan_2dxf = nullptr;
    const plan_t* plan_2dxi = nullptr;
};

// One depth step E of one frequency slice with the set-up in force, as a
// linear operator made per thread and frequency: opsign, the layer's velocity
// slice and reference velocities, ws and the thread's work. The arrays it
// refers to must outlive it.
class step_op {
public:
    step_op(std::int32_t opsign, const core::FArray<float, 2>& vmod_slice, const core::FArray<float, 1>& vref_slice,
            float ws, const thread_work& work)
        : opsign_(opsign), vmod_(&vmod_slice), vref_(&vref_slice), ws_(ws), work_(work) {}

    // E (adj false) or E' (adj true) in place on the thread's slice.
    void apply(bool adj) const;

    // Forward data = (data if add) + E modl, adjoint modl = (modl if add) +
    // E' data; both hold the nx * ny values of a slice (x fastest) and pass
    // through the thread's slice.
    void operator()(bool adj, bool add, std::span<cmplx> modl, std::span<cmplx> data) const;

private:
    std::int32_t opsign_;
    const core::FArray<float, 2>* vmod_;
    const core::FArray<float, 1>* vref_;
    float ws_;
    thread_work work_;
};

}  // namespace kro_wfdexp_mod

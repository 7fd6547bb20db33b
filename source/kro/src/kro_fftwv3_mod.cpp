/*
 * Sets up one forward and one inverse 2-D transform plan per thread, pair t tied to slice t of the
 * shared stack, and later resets them.
 */
#include "kro_fftwv3_mod.h"

#include "console_line.h"
#include "guarded_exit.h"

namespace kro_fftwv3_mod {

void kro_fftw_init(plan_array& plan_2dxf, plan_array& plan_2dxi, const std::shared_ptr<slice_stack>& wfld_slice,
                   std::int32_t nx, std::int32_t ny, std::int32_t nthread) {
    if (nthread <= 0) return;
    // Extents must match exactly, but the stack may hold more slices than threads; the check comes
    // before either plan array is touched.
    if (!wfld_slice || wfld_slice->extent(0) != nx || wfld_slice->extent(1) != ny ||
        wfld_slice->nslice() < nthread) {
        core::stop_program([nx, ny, nthread] {
            core::console_line("kro_fftw_init: slice array is not", nx, "by", ny, "by at least", nthread);
        });
    }
    // An array based at 1 and long enough is kept: with 8 elements and nthread = 4, only 1..4 are
    // rewritten.
    if (plan_2dxf.lbound(0) != 1 || plan_2dxf.extent(0) < nthread) plan_2dxf.resize(nthread);
    if (plan_2dxi.lbound(0) != 1 || plan_2dxi.extent(0) < nthread) plan_2dxi.resize(nthread);
    // Planned once, on slice 1; every other slice runs the same plans.
    const auto s1 = wfld_slice->slice(1);
    base_fftwv3_mod::sfftw_dft_2dx_init(plan_2dxf(1), s1, nx, ny, 1);
    base_fftwv3_mod::sfftw_dft_2dx_init(plan_2dxi(1), s1, nx, ny, -1);
    // Element 1 must already be planned here, as it is the source for the others; one thread skips
    // the loop.
    for (std::int32_t t = 2; t <= nthread; ++t) {
        const auto s = wfld_slice->slice(t);
        base_fftwv3_mod::sfftw_dft_share(plan_2dxf(t), plan_2dxf(1), s);
        base_fftwv3_mod::sfftw_dft_share(plan_2dxi(t), plan_2dxi(1), s);
    }
}

void kro_fftw_clos(plan_array& plan_2dxf, plan_array& plan_2dxi, std::int32_t nthread) {
    // Lets the close accept arrays shorter than nthread, skipping indices outside their bounds.
    auto has = [](const plan_array& p, std::int32_t t) { return t >= p.lbound(0) && t <= p.ubound(0); };
    for (std::int32_t t = 1; t <= nthread; ++t) {
        if (has(plan_2dxf, t)) plan_2dxf(t) = {};
        if (has(plan_2dxi, t)) plan_2dxi(t) = {};
    }
}

}  // namespace kro_fftwv3_mod

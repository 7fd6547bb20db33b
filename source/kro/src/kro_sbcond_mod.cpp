/*
 * Filters one frequency slice in place: after the argument checks come a forward transform, a
 * multiplication per wavenumber and the inverse transform. Both transforms reach the slice through
 * its plan pair, so it holds wavenumbers between them.
 */
#include "kro_sbcond_mod.h"

#include <cmath>
#include <complex>

#include "console_line.h"
#include "guarded_exit.h"

namespace kro_sbcond_mod {

namespace {

[[noreturn]] void refuse(const char* what) {
    core::stop_program([what] { core::console_line("ERROR: kro_sbcond:", what); });
}

}  // namespace

void kro_sbcond(const base_fftwv3_mod::fft_block<2>& wfld_slice, const core::FArray<float, 1>& kx2,
                const core::FArray<float, 1>& ky2, float vsfc, float ws, std::int32_t nx, std::int32_t ny,
                const base_fftwv3_mod::plan_2d& plan_2dxf, const base_fftwv3_mod::plan_2d& plan_2dxi) {
    if (nx < 1 || ny < 1 || wfld_slice.extent(0) != nx || wfld_slice.extent(1) != ny)
        refuse("the slice is not nx by ny");
    // The transforms are given only the plans, so plans made on another block would leave this
    // slice untransformed.
    if (!plan_2dxf.made() || !plan_2dxi.made() || plan_2dxf.array().data() != wfld_slice.data() ||
        plan_2dxi.array().data() != wfld_slice.data())
        refuse("the plan pair was not made on this slice");
    if (static_cast<std::int64_t>(kx2.size()) < nx || static_cast<std::int64_t>(ky2.size()) < ny)
        refuse("wavenumber maps shorter than nx or ny");
    // The negated comparison refuses a NaN as well.
    if (!(ws > 0.0f) || !std::isfinite(ws)) refuse("the angular frequency ws must be positive");
    if (!(vsfc > 0.0f) || !std::isfinite(vsfc)) refuse("the surface velocity must be positive");

    const float c85 = std::cos(1.4835298f);
    const float kz2_max = c85 * c85;
    const float wov = ws / vsfc;
    const float wov2 = wov * wov;

    base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxf);
    std::complex<float>* p = wfld_slice.data();
    const float* kx = kx2.data();
    const float* ky = ky2.data();
    for (std::int32_t iy = 0; iy < ny; ++iy) {
        const float kyw = ky[iy] / wov2;
        std::complex<float>* row = p + static_cast<std::int64_t>(iy) * nx;
        for (std::int32_t ix = 0; ix < nx; ++ix) {
            // With kx2 = 0.36 wov2 and ky2 = 0, kz2 is 0.64 and kz 0.8, so a sample 1 + 0i becomes
            // 0 + 0.625i.
            const float kz2 = 1.0f - kyw - kx[ix] / wov2;
            // The threshold, about 0.0076, also keeps the root real and the divisor away from
            // zero, which limits the gain to about 5.74.
            if (kz2 >= kz2_max) {
                const float kz = std::sqrt(kz2);
                const float re = row[ix].real(), im = row[ix].imag();
                row[ix] = {-0.5f * im / kz, 0.5f * re / kz};
            } else {
                row[ix] = {0.0f, 0.0f};
            }
        }
    }
    base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxi);
}

}  // namespace kro_sbcond_mod

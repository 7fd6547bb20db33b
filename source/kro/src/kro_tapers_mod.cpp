/*
 * Scales the rim of a frequency slice by weights that init writes into the caller's two vectors.
 * The shared state st keeps only pointers to those vectors and their lengths, so oper reads the
 * weights from the caller's storage. Init must come before oper; after clos the zero lengths make
 * oper pass over both edges without touching the null pointers.
 */
#include "kro_tapers_mod.h"

#include <algorithm>

#include "base_window_mod.h"
#include "console_line.h"
#include "guarded_exit.h"

namespace kro_tapers_mod {

namespace {

// The tapers in force.
struct state {
    const core::FArray<float, 1>* tapx = nullptr;
    const core::FArray<float, 1>* tapy = nullptr;
    std::int32_t ntpx = 0;
    std::int32_t ntpy = 0;
};

state st;

}  // namespace

std::int32_t kro_tapers_init(core::FArray<float, 1>& tapx_in, core::FArray<float, 1>& tapy_in, std::int32_t ntpx_in,
                             std::int32_t ntpy_in) {
    st.tapx = &tapx_in;
    st.tapy = &tapy_in;
    st.ntpx = ntpx_in;
    st.ntpy = ntpy_in;
    base_window_mod::hammiwin1d(tapx_in, st.ntpx);
    base_window_mod::hammiwin1d(tapy_in, st.ntpy);
    return 0;
}

std::int32_t kro_tapers_clos() {
    st.ntpx = 0;
    st.ntpy = 0;
    st.tapx = nullptr;
    st.tapy = nullptr;
    return 0;
}

std::int32_t kro_tapers_oper(const base_fftwv3_mod::fft_block<2>& wfld_slice, std::int32_t nx, std::int32_t ny) {
    // The loops step from row to row by nx, so a slice of another shape would be scaled at the
    // wrong points or past its end.
    if (nx < 0 || ny < 0 || wfld_slice.extent(0) != nx || wfld_slice.extent(1) != ny)
        core::stop_program([] { core::console_line("ERROR: kro_tapers_oper: the slice is not nx by ny"); });
    std::complex<float>* p = wfld_slice.data();
    const std::int32_t lx = std::min(st.ntpx, nx);
    const std::int32_t ly = std::min(st.ntpy, ny);
    if (lx > 0) {
        const float* t = st.tapx->data();
        for (std::int32_t iy = 0; iy < ny; ++iy) {
            std::complex<float>* row = p + static_cast<std::int64_t>(iy) * nx;
            for (std::int32_t ix = 0; ix < lx; ++ix) row[ix] *= t[ix];
            // Mirrored: k = 1 puts t[0] on the last column. Where 2 * lx exceeds nx the edges
            // overlap and a column gets both weights: with nx = 4 and lx = 3, column 1 is scaled
            // by t[1] and t[2].
            for (std::int32_t k = lx; k >= 1; --k) row[nx - k] *= t[k - 1];
        }
    }
    if (ly > 0) {
        const float* t = st.tapy->data();
        for (std::int32_t k = 1; k <= ly; ++k) {
            std::complex<float>* near = p + static_cast<std::int64_t>(k - 1) * nx;
            for (std::int32_t ix = 0; ix < nx; ++ix) near[ix] *= t[k - 1];
        }
        for (std::int32_t k = ly; k >= 1; --k) {
            std::complex<float>* far = p + static_cast<std::int64_t>(ny - k) * nx;
            for (std::int32_t ix = 0; ix < nx; ++ix) far[ix] *= t[k - 1];
        }
    }
    return 0;
}

}  // namespace kro_tapers_mod

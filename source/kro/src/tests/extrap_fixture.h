// A propagation-grid slice with its plan pair and wavenumber maps, and the
// wrappers that turn the in-place slice operators into (adj, add, modl, data)
// operator pairs for the dot-product test.
#pragma once

#include <cmath>
#include <complex>
#include <memory>

#include "base_fftwv3_mod.h"
#include "farray.h"
#include "kro_wnbmap_mod.h"

namespace extrap_test {

using cmplx = std::complex<float>;
using field = core::FArray<cmplx, 2>;

struct Grid {
    int nx, ny;
    float dx, dy;
    std::shared_ptr<base_fftwv3_mod::fft_array<2>> arr;
    base_fftwv3_mod::fft_block<2> slice;
    base_fftwv3_mod::plan_2d f, i;
    core::FArray<float, 1> kx2, ky2;

    Grid(int nx_, int ny_, float dx_ = 10.0f, float dy_ = 10.0f) : nx(nx_), ny(ny_), dx(dx_), dy(dy_) {
        arr = base_fftwv3_mod::fft_array<2>::create(nx, ny);
        slice = arr->block();
        base_fftwv3_mod::sfftw_dft_2dx_init(f, slice, nx, ny, 1);
        base_fftwv3_mod::sfftw_dft_2dx_init(i, slice, nx, ny, -1);
        kx2.resize(nx);
        ky2.resize(ny);
        kro_wnbmap_mod::k2_map(kx2, nx, dx);
        kro_wnbmap_mod::k2_map(ky2, ny, dy);
    }

    void load(const field& a) {
        for (std::size_t k = 0; k < a.size(); ++k) slice.data()[k] = a[k];
    }
    // out = (add ? out : 0) + slice
    void store(field& out, bool add) const {
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = (add ? out[k] : cmplx{}) + slice.data()[k];
    }
    field blank() const { return field(nx, ny); }
    // The forward transform of a (through the slice, which it overwrites).
    field spectrum(const field& a) {
        load(a);
        base_fftwv3_mod::sfftw_dft_2dx_oper(f);
        field s = blank();
        store(s, false);
        return s;
    }

    double propagating_share(float ws, float v) const;

    // An in-place slice operator run(adj) as a linear operator pair.
    template <class Run>
    auto pair(Run run) {
        return [this, run](bool adj, bool add, field& modl, field& data) {
            if (!adj) {
                load(modl);
                run(false);
                store(data, add);
            } else {
                load(data);
                run(true);
                store(modl, add);
            }
        };
    }
};

// Share of the non-zero wavenumbers of the maps kx2, ky2 that propagate
// (kz2 >= 0) at angular frequency ws in velocity v; 1 when there are none.
inline double propagating_share(const core::FArray<float, 1>& kx2, const core::FArray<float, 1>& ky2, float ws,
                                float v) {
    const double wov2 = (double(ws) / v) * (double(ws) / v);
    int nonzero = 0, propagating = 0;
    for (float a : kx2)
        for (float b : ky2) {
            const double k2 = double(a) + double(b);
            if (k2 == 0.0) continue;
            ++nonzero;
            if (k2 <= wov2) ++propagating;
        }
    return nonzero == 0 ? 1.0 : double(propagating) / nonzero;
}

inline double Grid::propagating_share(float ws, float v) const { return extrap_test::propagating_share(kx2, ky2, ws, v); }

// A smooth laterally varying velocity between lo and hi.
inline core::FArray<float, 2> velocity(int nx, int ny, float lo, float hi) {
    core::FArray<float, 2> v(nx, ny);
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix) v(ix, iy) = lo + (hi - lo) * 0.5f * (1.0f + std::sin(0.7f * ix + 0.4f * iy));
    return v;
}

}  // namespace extrap_test

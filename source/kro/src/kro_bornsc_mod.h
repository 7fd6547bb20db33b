// Born scattering of one frequency slice at one depth step: the derivative of
// the one-way phase shift exp(i*opsign*kz*dz) with respect to velocity,
// without the phase shift itself:
//   gwfd = -i*opsign*dz*(ws/v**2) * (1 - X)**(-1/2) bwfd,  X = (kx2+ky2)*v**2/ws**2.
// "fourie": (1 - X)**(-1/2) exact in the wavenumber domain for each reference
//   velocity (propagation angles beyond 80 degrees cut), each point taking the
//   result of the reference velocity nearest to its own;
// "tayexp": the series 1 + cc(1)*X + ... + cc(bscnop)*X**bscnop, powers of
//   kx2+ky2 in the wavenumber domain and powers of v**2/ws**2 in space.
//
// init, prepare and clos run in serial code; oper runs on many threads at
// once, each with its own gwfd, wtmp, vmap and plan pair. The plans transform
// wtmp, the array they were made on.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <string_view>

#include "base_fftwv3_mod.h"
#include "farray.h"
#include "fixstr.h"

namespace kro_bornsc_mod {

using cmplx = std::complex<float>;
using work_slice = base_fftwv3_mod::fft_block<2>;
using plan_2d = base_fftwv3_mod::plan_2d;

// The module's settings, written by kro_bornsc_init and kro_bornsc_clos only.
struct state {
    const core::FArray<float, 1>* kx2 = nullptr;  // squared wavenumbers, transform order
    const core::FArray<float, 1>* ky2 = nullptr;
    float dx = 0.0f, dy = 0.0f, dz = 0.0f;
    std::array<float, 4> cc = {0.0f, 0.0f, 0.0f, 0.0f};  // series coefficients cc(1..4) at cc[0..3]
    std::int32_t nx = 0, ny = 0;
    std::int32_t nvrf = 0;
    std::int32_t bscnop = 0;
    core::FixStr<6> bsctyp;
    core::FixStr<6> bsccoe;
};

// The settings in force (read only).
const state& current();

// cos**2 of 80 degrees in single precision: the smallest kz2 kept.
inline constexpr float kz2max = 0.030153664f;

// Stores the state (kx2_in, ky2_in attached, not copied) and chooses the
// coefficients; a bad bsccoe/bscnop pair stops the run.
std::int32_t kro_bornsc_init(const core::FArray<float, 1>& kx2_in, const core::FArray<float, 1>& ky2_in, float dx_in,
                             float dy_in, float dz_in, std::int32_t nx_in, std::int32_t ny_in, std::int32_t nvrf_in,
                             std::int32_t bscnop_in, std::string_view bsctyp_in, std::string_view bsccoe_in);

// Coefficient set of bsccoe ("taylor": bscnop <= 4; "optimz": bscnop 2 or 3)
// into cc(1..4) (cc_out[0..3]); entries the set does not define are left as
// they are. Anything else stops the run.
void kro_phsscr_coef(std::array<float, 4>& cc_out, const core::FixStr<6>& bsccoe_in, std::int32_t bscnop_in);

// Drops the wavenumber maps, zeroes sizes, steps and bscnop, blanks the
// keywords.
std::int32_t kro_bornsc_clos();

// A bsctyp other than "fourie" or "tayexp": message and stop.
[[noreturn]] void bad_bsctyp();

// The reference velocity of every point of a depth slice, chosen once, in
// serial code, before the parallel frequency loop ("fourie" only; one
// reference needs no map). kro_bornsc_oper uses it for that bvel (same array)
// and the same first nvrf values of vref until the next prepare, init or
// clos; prepare again after changing the slice's values. Without it, oper
// chooses them itself into vmap on every call.
void kro_bornsc_prepare(const core::FArray<float, 2>& bvel, const core::FArray<float, 1>& vref);

namespace detail {

// x**n by repeated squaring (n >= 0).
template <class T>
T ipow(T x, std::int32_t n) {
    T y = (n % 2) ? x : T(1);
    while (n >>= 1) {
        x = x * x;
        if (n % 2) y = y * x;
    }
    return y;
}

inline cmplx mul(cmplx a, cmplx b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// The prepared choice for the velocity slice at bvel (nx, ny) with the
// references vref[0..nref): found, and the map (x fastest; null when every
// point takes reference 1).
struct prepared_map {
    bool found = false;
    const std::int32_t* map = nullptr;
};
prepared_map prepared(const float* bvel, std::int64_t nx, std::int64_t ny, const float* vref, std::int64_t nref);

// Wavenumber pass of "fourie" on the transformed slice w (nx, ny, x
// fastest) for the squared reference velocity v2: each value divided by sf,
// then by sqrt(kz2), kz2 = 1 - ((kk2 / ws) / ws) * v2; zero where kz2 is
// below kz2max.
void fourie_spectrum(std::complex<float>* w, const float* kx2, const float* ky2, std::int32_t nx, std::int32_t ny,
                     float ws, float v2, float sf);

// Space pass of "fourie" on a row of nx points: g = f * (w / si) where map
// is ivrf (everywhere when map is null), g kept elsewhere; then, when last,
// every g times isdz.
void fourie_row(std::complex<float>* g, const std::complex<float>* w, const std::int32_t* map, std::int32_t nx,
                std::int32_t ivrf, bool last, float f, float si, std::complex<float> isdz);

inline void check_plans(const work_slice& wtmp, const plan_2d& f, const plan_2d& i) {
    assert(f.made() && i.made());
    assert(f.array().data() == wtmp.data() && i.array().data() == wtmp.data());
    assert(wtmp.extent(0) == current().nx && wtmp.extent(1) == current().ny);
    (void)wtmp, (void)f, (void)i;
}

}  // namespace detail

// Index of the reference velocity selected for velocity v: walking the list,
// stop at the first entry whose successor lies strictly farther from v.
template <class R>
std::int32_t select_vref(float v, const R& vref, std::int32_t n) {
    std::int32_t ivrf = 1;
    for (std::int32_t j = 1; j <= n - 1; ++j) {
        const float d1 = std::abs(v - vref(j));
        const float d2 = std::abs(v - vref(j + 1));
        if (d2 > d1) break;
        ivrf = j + 1;
    }
    return ivrf;
}

// Fourier method. gwfd, bwfd: complex (nx, ny); bvel: real (nx, ny); vref: at
// least nvrf values; vmap: integer (nx, ny) work map, rebuilt here unless the
// slice is prepared (kro_bornsc_prepare), then left as it is; wtmp is work
// space. Rows of every array are contiguous in x.
template <class G, class B, class V, class R, class M>
void phsscr_fourie(G&& gwfd, const B& bwfd, const work_slice& wtmp, const V& bvel, const R& vref, M&& vmap, float ws,
                   std::int32_t opsign, const plan_2d& plan_2dxf, const plan_2d& plan_2dxi) {
    detail::check_plans(wtmp, plan_2dxf, plan_2dxi);
    const state& st = current();
    const std::int32_t nx = st.nx, ny = st.ny, nvrf = st.nvrf;
    const cmplx isdz(0.0f, static_cast<float>(opsign) * st.dz);
    detail::prepared_map prep;
    if constexpr (requires {
                      bvel.data();
                      bvel.extent(1);
                      vref.data();
                      vref.size();
                  }) {
        if (static_cast<std::int64_t>(vref.size()) >= nvrf)
            prep = detail::prepared(bvel.data(), bvel.extent(0), bvel.extent(1), vref.data(), nvrf);
    }
    if (!prep.found)
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) vmap(ix, iy) = select_vref(bvel(ix, iy), vref, nvrf);
    if (nvrf < 1) {
        // No reference velocity: nothing is scattered.
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) gwfd(ix, iy) = cmplx(0.0f, 0.0f);
        return;
    }
    cmplx* const w = wtmp.data();
    for (std::int32_t ivrf = 1; ivrf <= nvrf; ++ivrf) {
        const float v = vref(ivrf);
        for (std::int32_t iy = 1; iy <= ny; ++iy) std::copy_n(&bwfd(1, iy), nx, w + std::int64_t{iy - 1} * nx);
        // Each transform's division by sqrt(N) is made in the pass after it.
        const float sf = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf);
        detail::fourie_spectrum(w, st.kx2->data(), st.ky2->data(), nx, ny, ws, v * v, sf);
        const float si = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
        const float f = -((ws / v) / v);
        // Each point is made with its reference, then all of them times i
        // opsign dz with the last (gwfd may be bwfd).
        for (std::int32_t iy = 1; iy <= ny; ++iy) {
            const std::int32_t* m = nullptr;
            if (nvrf > 1) m = prep.found ? prep.map + std::int64_t{iy - 1} * nx : &vmap(1, iy);
            detail::fourie_row(&gwfd(1, iy), w + std::int64_t{iy - 1} * nx, m, nx, ivrf, ivrf == nvrf, f, si, isdz);
        }
    }
}

// Series method. gwfd, bwfd: complex (nx, ny); bvel: real (nx, ny).
template <class G, class B, class V>
void phsscr_tayexp(G&& gwfd, const B& bwfd, const work_slice& wtmp, const V& bvel, float ws, std::int32_t opsign,
                   const plan_2d& plan_2dxf, const plan_2d& plan_2dxi) {
    detail::check_plans(wtmp, plan_2dxf, plan_2dxi);
    const state& st = current();
    const std::int32_t nx = st.nx, ny = st.ny;
    using cd = std::complex<double>;
    if (ws == 0.0f) {
        // Zero frequency: the factor ws/v**2 is zero and nothing is scattered.
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) gwfd(ix, iy) = cmplx(0.0f, 0.0f);
        return;
    }
    const cmplx isdz(0.0f, static_cast<float>(opsign) * st.dz);
    for (std::int32_t iy = 1; iy <= ny; ++iy)
        for (std::int32_t ix = 1; ix <= nx; ++ix) gwfd(ix, iy) = bwfd(ix, iy);
    const core::FArray<float, 1>& kx = *st.kx2;
    const core::FArray<float, 1>& ky = *st.ky2;
    for (std::int32_t iop = 1; iop <= st.bscnop; ++iop) {
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) wtmp(ix, iy) = bwfd(ix, iy);
        base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxf);
        const float c = st.cc[iop - 1];
        for (std::int32_t iky = 1; iky <= ny; ++iky)
            for (std::int32_t ikx = 1; ikx <= nx; ++ikx) {
                const float kk2 = kx(ikx) + ky(iky);
                const float f = detail::ipow(kk2, iop) * c;
                const cmplx w = wtmp(ikx, iky);
                wtmp(ikx, iky) = cmplx(w.real() * f, w.imag() * f);
            }
        base_fftwv3_mod::sfftw_dft_2dx_oper(plan_2dxi);
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) {
                const double vel = bvel(ix, iy);
                const double wov = static_cast<double>(ws) / vel;
                const double wov2 = wov * wov;
                const double f = detail::ipow(1.0 / wov2, iop);
                const cd w(wtmp(ix, iy));
                const cd g(gwfd(ix, iy));
                gwfd(ix, iy) = cmplx(static_cast<float>(g.real() + w.real() * f), static_cast<float>(g.imag() + w.imag() * f));
            }
    }
    const cd s(isdz);
    for (std::int32_t iy = 1; iy <= ny; ++iy)
        for (std::int32_t ix = 1; ix <= nx; ++ix) {
            const double vel = bvel(ix, iy);
            const double wov = static_cast<double>(ws) / vel;
            const cd g(gwfd(ix, iy));
            const cd gs(g.real() * s.real() - g.imag() * s.imag(), g.real() * s.imag() + g.imag() * s.real());
            gwfd(ix, iy) = cmplx(static_cast<float>(gs.real() * -wov / vel), static_cast<float>(gs.imag() * -wov / vel));
        }
}

// Scattered slice gwfd (overwritten) of the background slice bwfd by the
// method bsctyp names. Returns 0.
template <class G, class B, class V, class R, class M>
std::int32_t kro_bornsc_oper(G&& gwfd, const B& bwfd, const work_slice& wtmp, const V& bvel, const R& vref, M&& vmap,
                             float ws, std::int32_t opsign, const plan_2d& plan_2dxf, const plan_2d& plan_2dxi) {
    const state& st = current();
    if (st.bsctyp == "fourie")
        phsscr_fourie(gwfd, bwfd, wtmp, bvel, vref, vmap, ws, opsign, plan_2dxf, plan_2dxi);
    else if (st.bsctyp == "tayexp")
        phsscr_tayexp(gwfd, bwfd, wtmp, bvel, ws, opsign, plan_2dxf, plan_2dxi);
    else
        bad_bsctyp();
    return 0;
}

// The Born scattering of one slice as a linear operator in the velocity
// perturbation dvel (real, nx * ny), given g, the slice that kro_bornsc_oper
// wrote for the background: forward w = (w if add) + dvel g (real times
// complex), adjoint dvel = (dvel if add) + Re(w conj(g)), i.e. w_re g_re +
// w_im g_im. g must outlive the operator.
class scatter_op {
public:
    explicit scatter_op(std::span<const cmplx> g) : g_(g) {}
    void operator()(bool adj, bool add, std::span<float> dvel, std::span<cmplx> wfld) const;

private:
    std::span<const cmplx> g_;
};

}  // namespace kro_bornsc_mod

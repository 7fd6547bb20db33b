// Prints the instruction sets the processor offers, one digest of the bits
// that base_vmath_mod gives over a fixed set of arguments, and one digest per
// per-slice kernel (one step of each extrapolator on a fixed field and a
// laterally varying velocity, the imaging condition both ways). Run as
// another processor, the same build prints the same "vmath", "lines" and
// "imgcon" digests; those through FFTs depend on the plans FFTW chooses by
// timing trial transforms on the machine at hand.
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base_fftwv3_mod.h"
#include "base_struct_mod.h"
#include "base_vmath_mod.h"
#include "farray.h"
#include "kro_extrpl_mod.h"
#include "kro_imgcon_mod.h"
#include "kro_ssrepi_mod.h"
#include "kro_wnbmap_mod.h"

namespace {

using cmplx = std::complex<float>;

// FNV-1a over 32-bit words.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void add(std::uint32_t w) {
        for (int k = 0; k < 4; ++k) {
            h ^= (w >> (8 * k)) & 0xffu;
            h *= 1099511628211ull;
        }
    }
    void add(float f) { add(std::bit_cast<std::uint32_t>(f)); }
    void add(cmplx c) {
        add(c.real());
        add(c.imag());
    }
};

void vmath_line() {
    // Every 1009th bit pattern of both signs up to the vector paths' ranges
    // and a little beyond, then the edges.
    std::vector<float> x;
    const auto top = std::bit_cast<std::uint32_t>(1.0e6f);
    for (std::uint32_t b = 0; b <= top; b += 1009) {
        x.push_back(std::bit_cast<float>(b));
        x.push_back(-std::bit_cast<float>(b));
    }
    for (float e : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()})
        x.push_back(e);
    const auto n = static_cast<std::int64_t>(x.size());
    std::vector<float> s(x.size()), c(x.size()), e(x.size());
    base_vmath_mod::sincos_run(x.data(), s.data(), c.data(), n);
    base_vmath_mod::exp_run(x.data(), e.data(), n);
    // The values of the functions' own paths apart from those left to the C
    // library (beyond their ranges), which may differ between libraries.
    Digest d, lib;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float a = x[i] < 0.0f ? -x[i] : x[i];
        (a <= base_vmath_mod::kSincosRange ? d : lib).add(s[i]);
        (a <= base_vmath_mod::kSincosRange ? d : lib).add(c[i]);
        (x[i] >= base_vmath_mod::kExpLow && x[i] <= base_vmath_mod::kExpHigh ? d : lib).add(e[i]);
    }
    // The reductions over every prefix length up to 40, then the whole run.
    for (std::int64_t m = 0; m <= n; m = m < 40 ? m + 1 : n + (m == n)) {
        const double q = base_vmath_mod::sum_of_squares(x.data() + 8, m < 8 ? m : m - 8);
        const auto qb = std::bit_cast<std::uint64_t>(q);
        d.add(static_cast<std::uint32_t>(qb));
        d.add(static_cast<std::uint32_t>(qb >> 32));
        d.add(static_cast<std::uint32_t>(base_vmath_mod::all_finite(x.data(), m)));
        d.add(static_cast<std::uint32_t>(base_vmath_mod::all_within(x.data(), m, -1.0f, 1.0f)));
    }
    std::printf("vmath digest %016llx over %lld arguments\n", static_cast<unsigned long long>(d.h),
                static_cast<long long>(n));
    std::printf("C library digest %016llx\n", static_cast<unsigned long long>(lib.h));
}

// Uniform in [-1, 1) from a fixed linear congruential sequence.
struct Lcg {
    std::uint64_t s = 88172645463325252ull;
    float next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<float>(static_cast<std::int32_t>(s >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    // Real part first (the order of a call's arguments is the compiler's).
    cmplx next_cmplx() {
        const float re = next();
        return {re, next()};
    }
};

// A slice with its plan pair, maps and a laterally varying velocity; sizes
// that leave partial runs of every vector width and of the line batches.
struct Bench {
    static constexpr int nx = 33, ny = 17;
    static constexpr float dx = 10.0f, dy = 12.5f, dz = 10.0f, ws = 45.0f;
    std::shared_ptr<base_fftwv3_mod::fft_array<2>> arr = base_fftwv3_mod::fft_array<2>::create(nx, ny);
    base_fftwv3_mod::fft_block<2> slice = arr->block();
    base_fftwv3_mod::plan_2d f, i;
    core::FArray<float, 1> kx2{nx}, ky2{ny};
    core::FArray<float, 2> v{nx, ny};
    std::vector<cmplx> field;
    Bench() {
        base_fftwv3_mod::sfftw_dft_2dx_init(f, slice, nx, ny, 1);
        base_fftwv3_mod::sfftw_dft_2dx_init(i, slice, nx, ny, -1);
        kro_wnbmap_mod::k2_map(kx2, nx, dx);
        kro_wnbmap_mod::k2_map(ky2, ny, dy);
        // Velocities from 1500 to 3500 in a fixed pattern (no libm).
        Lcg g;
        for (int iy = 1; iy <= ny; ++iy)
            for (int ix = 1; ix <= nx; ++ix) v(ix, iy) = 2500.0f + 1000.0f * g.next();
        field.resize(static_cast<std::size_t>(nx) * ny);
        for (cmplx& c : field) c = g.next_cmplx();
    }
    // Digest of run(adj) on the field, forward then adjoint, each from the field.
    void line(const char* name, const std::function<void(bool)>& run) {
        Digest d;
        for (bool adj : {false, true}) {
            std::copy(field.begin(), field.end(), slice.data());
            run(adj);
            for (std::size_t k = 0; k < field.size(); ++k) d.add(slice.data()[k]);
        }
        std::printf("%s digest %016llx\n", name, static_cast<unsigned long long>(d.h));
    }
};

void kernel_lines() {
    Bench b;
    const int nx = Bench::nx, ny = Bench::ny, opsign = -1;
    const float ws = Bench::ws, dz = Bench::dz, vref = 1800.0f;
    const base_struct_mod::slice_geom geom{nx, ny, Bench::dx, Bench::dy};
    core::FArray<float, 1> rw(nx + ny);
    core::FArray<cmplx, 1> cw(5 * (nx + ny));
    // The transforms alone (FFTW's bits), then the line steps alone (no
    // transform: the project's own bits on every processor).
    b.line("fft", [&](bool adj) { base_fftwv3_mod::sfftw_dft_2dx_oper(adj ? b.i : b.f); });
    b.line("impfd lines", [&](bool adj) {
        const base_struct_mod::fd_settings fd{87, 0.14f, {0.3f, 0.2f}, true, false};
        kro_extrpl_mod::ssr_ifd(adj, b.slice, b.v, b.kx2, b.ky2, 100.0f, ws, dz, geom, fd, opsign, rw, cw, b.f, b.i);
    });
    b.line("foufd lines", [&](bool adj) {
        const base_struct_mod::fd_settings fd{75, 0.14f, {0.3f, 0.2f}, true, true};
        kro_extrpl_mod::ffd_correct(adj, b.slice, b.v, 0.48f, 0.43f, vref, ws, dz, geom, fd, opsign, rw, cw);
    });
    b.line("phsft", [&](bool adj) {
        kro_extrpl_mod::ssr_phs(adj, b.slice, b.v, b.kx2, b.ky2, vref, ws, dz, nx, ny, opsign, b.f, b.i);
    });
    b.line("ssfou", [&](bool adj) {
        kro_extrpl_mod::ssr_ssf(adj, b.slice, b.v, b.kx2, b.ky2, vref, ws, dz, nx, ny, opsign, b.f, b.i);
    });
    for (bool errflt : {true, false})
        for (bool bullet : {false, true}) {
            const base_struct_mod::fd_settings fd{87, 0.14f, {0.3f, 0.2f}, bullet, errflt};
            const std::string name =
                std::string("impfd") + (errflt ? "" : " errflt=n") + (bullet ? " bullet=y" : "");
            b.line(name.c_str(), [&](bool adj) {
                kro_extrpl_mod::ssr_ifd(adj, b.slice, b.v, b.kx2, b.ky2, vref, ws, dz, geom, fd, opsign, rw, cw, b.f,
                                        b.i);
            });
        }
    for (bool bullet : {false, true}) {
        const base_struct_mod::fd_settings fd{75, 0.14f, {0.3f, 0.2f}, bullet, true};
        b.line(bullet ? "foufd bullet=y" : "foufd", [&](bool adj) {
            kro_extrpl_mod::ssr_ffd(adj, b.slice, b.v, b.kx2, b.ky2, vref, ws, dz, geom, fd, opsign, rw, cw, b.f,
                                    b.i);
        });
    }
    // The steps with the slice's values made beforehand (vref / v - 1, vmax).
    std::vector<float> ratio(static_cast<std::size_t>(nx) * ny);
    float vmax = 0.0f;
    for (std::size_t k = 0; k < ratio.size(); ++k) {
        ratio[k] = vref / b.v.data()[k] - 1.0f;
        vmax = std::max(vmax, b.v.data()[k]);
    }
    const kro_extrpl_mod::slice_prep prep{ratio.data(), vmax, true};
    b.line("ssfou prepared", [&](bool adj) {
        kro_extrpl_mod::ssr_ssf_prepared(adj, b.slice, b.v, prep, b.kx2, b.ky2, vref, ws, dz, nx, ny, opsign, b.f,
                                         b.i);
    });
    b.line("foufd prepared", [&](bool adj) {
        const base_struct_mod::fd_settings fd{65, 0.14f, {0.3f, 0.2f}, false, true};
        kro_extrpl_mod::ssr_ffd_prepared(adj, b.slice, b.v, prep, b.kx2, b.ky2, vref, ws, dz, geom, fd, opsign, rw,
                                         cw, b.f, b.i);
    });
    // Multi-reference steps: three references over the velocities.
    core::FArray<float, 1> refs(3);
    refs(1) = 1700.0f, refs(2) = 2500.0f, refs(3) = 3300.0f;
    core::FArray<std::int32_t, 2> iw(nx, ny);
    core::FArray<cmplx, 3> c3(nx, ny, 2);
    for (bool split : {false, true})
        b.line(split ? "ssfpi" : "phspi", [&](bool adj) {
            kro_ssrepi_mod::ssr_epi(adj, split ? kro_extrpl_mod::ssr_ssf : kro_extrpl_mod::ssr_phs, b.slice, b.v,
                                    refs, b.kx2, b.ky2, ws, dz, nx, ny, 3, opsign, iw, c3, b.f, b.i);
        });
    // Interpolated between the two references about each point: weights in
    // (0, 1] of a fixed pattern, 1 on the first reference's points.
    core::FArray<float, 2> wt(nx, ny);
    kro_ssrepi_mod::ssr_epi_nearest(b.v, refs, 3, iw);
    Lcg g;
    for (std::size_t k = 0; k < wt.size(); ++k)
        wt.data()[k] = iw.data()[k] == 1 ? 1.0f : 0.5f + 0.5f * std::fabs(g.next());
    b.line("ssfpi weighted", [&](bool adj) {
        kro_ssrepi_mod::ssr_epi_combine(adj, kro_extrpl_mod::ssr_ssf, b.slice, b.v, refs, b.kx2, b.ky2, ws, dz, nx, ny,
                                        3, opsign, iw, &wt, c3, b.f, b.i);
    });
}

// The imaging condition, forward into a real and a complex image, adjoint
// into either side, with offsets that clamp at the edges.
void imgcon_line() {
    using base_struct_mod::axis;
    const int nx = 23, ny = 9;
    base_struct_mod::out_grid og;
    base_struct_mod::pro_grid pg;
    pg.ax = {nx, 10.0f, 0.0f};
    pg.ay = {ny, 10.0f, 0.0f};
    og.ax = {11, 20.0f, 0.0f};
    og.ay = {4, 20.0f, 0.0f};
    og.ahx = {5, 10.0f, -20.0f};
    og.ahy = {2, 10.0f, 0.0f};
    og.index_outpro_xmin = 2;
    og.index_outpro_ymin = 1;
    og.index_outpro_zmin = 1;
    og.image_jx = 2;
    og.image_jy = 2;
    kro_imgcon_mod::index_table mxs(og.ahx.n, og.ax.n), mxr(og.ahx.n, og.ax.n), mys(og.ahy.n, og.ay.n),
        myr(og.ahy.n, og.ay.n);
    kro_imgcon_mod::kro_imgcon_init(og, pg, 1, 1, mxs, mxr, mys, myr);
    const std::size_t nw = static_cast<std::size_t>(nx) * ny;
    const std::size_t ni = static_cast<std::size_t>(og.ahx.n) * og.ahy.n * og.ax.n * og.ay.n;
    Lcg g;
    std::vector<cmplx> s(nw), r(nw), ci(ni);
    std::vector<float> ri(ni);
    for (cmplx& c : s) c = g.next_cmplx();
    for (cmplx& c : r) c = g.next_cmplx();
    Digest d;
    kro_imgcon_mod::image_op<float>("sou", r)(false, false, s, ri);
    kro_imgcon_mod::image_op<cmplx>("rec", s)(false, false, r, ci);
    for (float x : ri) d.add(x);
    for (cmplx x : ci) d.add(x);
    for (std::size_t k = 0; k < ni; ++k) {
        ri[k] = g.next();
        ci[k] = g.next_cmplx();
    }
    std::vector<cmplx> w(nw);
    kro_imgcon_mod::image_op<float>("sou", r)(true, false, w, ri);
    for (cmplx x : w) d.add(x);
    kro_imgcon_mod::image_op<float>("rec", s)(true, false, w, ri);
    for (cmplx x : w) d.add(x);
    kro_imgcon_mod::image_op<cmplx>("sou", r)(true, false, w, ci);
    for (cmplx x : w) d.add(x);
    kro_imgcon_mod::image_op<cmplx>("rec", s)(true, false, w, ci);
    for (cmplx x : w) d.add(x);
    kro_imgcon_mod::kro_imgcon_clos();
    std::printf("imgcon digest %016llx\n", static_cast<unsigned long long>(d.h));
}

}  // namespace

int main() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    std::printf("avx512f=%d avx2=%d\n", __builtin_cpu_supports("avx512f") ? 1 : 0,
                __builtin_cpu_supports("avx2") ? 1 : 0);
#endif
    vmath_line();
    kernel_lines();
    imgcon_line();
    return 0;
}

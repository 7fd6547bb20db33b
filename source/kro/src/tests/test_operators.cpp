// The linear pieces a kernel chains, as (adj, add, modl, data) operators made
// from a run record and a thread record: the extrapolation step, the imaging
// condition of either side, the Born scattering, trace placement and a chain
// of them. Each passes the dot-product check with add false and add true.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dot_product.h"
#include "kro_bornsc_mod.h"
#include "kro_dotprod.h"
#include "kro_fixture.h"
#include "kro_glocal_mod.h"
#include "kro_imgcon_mod.h"
#include "kro_kernel_mod.h"
#include "kro_wfdexp_mod.h"

using cmplx = std::complex<float>;
using kro_kernel_mod::kernel_record;
using cvec = std::vector<cmplx>;
using fvec = std::vector<float>;

namespace {

constexpr int kNx = 9, kNy = 6;

// A run record of one thread with the arrays, maps, tapers and plans of mode
// "tomadj", an output window every second sample with three x offsets, a
// velocity slice and its references.
kernel_record run_record(const char* oper) {
    auto g = kro_test::make_grids(kNx, kNy, 10.0f, 2, 1, 2, 2, 4, 3, kro_test::ax1(3, 10.0f, -10.0f),
                                  kro_test::ax1(1), 1);
    kernel_record k;
    k.pgrid = g.pg;
    k.ogrid = g.og;
    k.pgrid.mode = "tomadj";
    k.pgrid.extrap.oper = oper;
    k.pgrid.extrap.nvrf = 3;
    k.pgrid.extrap.fd = {45, 0.14f, {0.0f, 0.0f}, false, true};
    k.pgrid.nzstep = 2;
    k.pgrid.ntpx = k.pgrid.ntpy = 1;
    k.wblock.ns = 1;
    k.nth = 1;
    kro_kernel_mod::kro_arrays_init(k);
    kro_kernel_mod::kro_module_init(k);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(1500.0f, 3000.0f);
    for (auto& v : k.bvel) v = u(gen);
    k.bvrf(1) = 1600.0f;
    k.bvrf(2) = 2200.0f;
    k.bvrf(3) = 2900.0f;
    return k;
}

std::span<cmplx> as_complex(fvec& v) { return {reinterpret_cast<cmplx*>(v.data()), v.size() / 2}; }

cvec random_slice(unsigned seed) {
    cvec w(kNx * kNy);
    std::mt19937 gen(seed);
    kro_dotprod::randomize(w, gen);
    return w;
}

void expect_passes(const std::array<kro_dotprod::result, 2>& results) {
    for (const auto& r : results) EXPECT_TRUE(r.passed()) << r.describe();
}

// One depth step of every keyword, both signs, through the thread's slice.
TEST(Operators, ExtrapolationStep) {
    for (const char* oper : {"phsft", "ssfou", "impfd", "foufd", "phspi", "ssfpi"})
        for (int opsign : {1, -1}) {
            SCOPED_TRACE(std::string(oper) + " " + std::to_string(opsign));
            auto k = run_record(oper);
            const auto& p = k.pgrid;
            kro_wfdexp_mod::kro_wfdexp_init(k.kx2, k.ky2, {p.ax.n, p.ay.n, p.ax.d, p.ay.d}, 10.0f, p.extrap);
            auto& t = k.threads[0];
            const kro_wfdexp_mod::step_op step(opsign, k.bvel, k.bvrf, 40.0f, kro_kernel_mod::source_work(t));
            auto op = [&](bool adj, bool add, cvec& m, cvec& d) { step(adj, add, m, d); };
            expect_passes(kro_dotprod::check_adjoint(op, cvec(kNx * kNy), cvec(kNx * kNy)));
            kro_wfdexp_mod::kro_wfdexp_clos();
        }
}

// The imaging condition in the wavefield of either side, real and complex
// images. A real image makes the operator real-linear: its wavefield is
// checked as interleaved real and imaginary parts.
TEST(Operators, ImagingCondition) {
    auto k = run_record("phsft");
    kro_imgcon_mod::kro_imgcon_init(k.ogrid, k.pgrid, 1, 1, k.index_mxs, k.index_mxr, k.index_mys, k.index_myr);
    const cvec other = random_slice(11);
    const std::size_t ni = 3 * 1 * 4 * 3;
    for (const char* side : {"sou", "rec"}) {
        SCOPED_TRACE(side);
        const kro_imgcon_mod::image_op<float> real(side, other);
        auto rop = [&](bool adj, bool add, fvec& w, fvec& m) { real(adj, add, as_complex(w), m); };
        expect_passes(kro_dotprod::check_adjoint(rop, fvec(2 * kNx * kNy), fvec(ni)));
        const kro_imgcon_mod::image_op<cmplx> cpx(side, other);
        auto cop = [&](bool adj, bool add, cvec& w, cvec& m) { cpx(adj, add, w, m); };
        expect_passes(kro_dotprod::check_adjoint(cop, cvec(kNx * kNy), cvec(ni)));
    }
    kro_imgcon_mod::kro_imgcon_clos();
}

// The Born scattering in the velocity perturbation, with the background's
// scattered slice of both methods; the thread's scratch slice and plans.
TEST(Operators, BornScattering) {
    for (const char* typ : {"fourie", "tayexp"}) {
        SCOPED_TRACE(typ);
        auto k = run_record("ssfpi");
        auto& t = k.threads[0];
        kro_bornsc_mod::kro_bornsc_init(k.kx2, k.ky2, 10.0f, 10.0f, 10.0f, kNx, kNy, 3, 2, typ, "optimz");
        core::FArray<cmplx, 2> background(kNx, kNy);
        std::mt19937 gen(13);
        kro_dotprod::randomize(background, gen);
        kro_bornsc_mod::kro_bornsc_oper(t.bwfs_slice, background, t.wtmp_slice, k.bvel, k.bvrf, t.iwrk2d, 40.0f, -1,
                                        t.plan_2dtf, t.plan_2dti);
        // Of order one, so that add true is not lost in rounding.
        for (auto& g : t.bwfs_slice) g *= 1.0e4f;
        const kro_bornsc_mod::scatter_op scatter(kro_kernel_mod::span_of(t.bwfs_slice));
        auto op = [&](bool adj, bool add, fvec& dv, fvec& w) { scatter(adj, add, dv, as_complex(w)); };
        expect_passes(kro_dotprod::check_adjoint(op, fvec(kNx * kNy), fvec(2 * kNx * kNy)));
        kro_bornsc_mod::kro_bornsc_clos();
    }
}

// Trace placement of both sides (the source smoothed over its neighbours: a
// point source replaces its sample whatever add says). Sources are placed
// conjugated, so the check runs on real and imaginary parts.
TEST(Operators, TracePlacement) {
    auto k = run_record("phsft");
    k.dgrid.agx = kro_test::ax1(4, 20.0f, 5.0f);
    k.dgrid.agy = kro_test::ax1(3, 10.0f, 0.0f);
    k.dgrid.ntrg = 12;
    k.dgrid.smtsou = true;
    k.pgrid.index_datpro_sx = 3;
    k.pgrid.index_datpro_sy = 2;
    using wave = core::FArray<cmplx, 3>;
    using traces = core::FArray<cmplx, 2>;
    for (bool source : {true, false}) {
        SCOPED_TRACE(source ? "source" : "receiver");
        const kro_glocal_mod::injection_op inject(source, k.dgrid, k.pgrid);
        const int ntr = source ? 1 : 12;
        auto op = [&](bool adj, bool add, fvec& w, fvec& t) {
            wave wf(kNx, kNy, 2);
            traces tr(ntr, 2);
            std::copy_n(as_complex(w).begin(), wf.size(), wf.begin());
            std::copy_n(as_complex(t).begin(), tr.size(), tr.begin());
            inject(adj, add, wf, tr);
            std::copy(wf.begin(), wf.end(), as_complex(w).begin());
            std::copy(tr.begin(), tr.end(), as_complex(t).begin());
        };
        expect_passes(kro_dotprod::check_adjoint(op, fvec(2 * kNx * kNy * 2), fvec(2 * ntr * 2)));
    }
}

// A chain: extrapolate the source side, then image it against a fixed
// receiver slice. Forward: the inner piece writes its intermediate with add
// false, the outer one honours add; the adjoint runs them in reverse.
TEST(Operators, ChainOfStepAndImaging) {
    auto k = run_record("ssfpi");
    const auto& p = k.pgrid;
    kro_wfdexp_mod::kro_wfdexp_init(k.kx2, k.ky2, {p.ax.n, p.ay.n, p.ax.d, p.ay.d}, 10.0f, p.extrap);
    kro_imgcon_mod::kro_imgcon_init(k.ogrid, k.pgrid, 1, 1, k.index_mxs, k.index_mxr, k.index_mys, k.index_myr);
    auto& t = k.threads[0];
    const kro_wfdexp_mod::step_op step(-1, k.bvel, k.bvrf, 35.0f, kro_kernel_mod::source_work(t));
    const cvec receiver = random_slice(17);
    const kro_imgcon_mod::image_op<cmplx> image("sou", receiver);
    cvec mid(kNx * kNy);
    auto chain = [&](bool adj, bool add, cvec& m, cvec& d) {
        if (!adj) {
            step(false, false, m, mid);
            image(false, add, mid, d);
        } else {
            image(true, false, mid, d);
            step(true, add, m, mid);
        }
    };
    expect_passes(kro_dotprod::check_adjoint(chain, cvec(kNx * kNy), cvec(3 * 4 * 3), 1e-4));
    kro_imgcon_mod::kro_imgcon_clos();
    kro_wfdexp_mod::kro_wfdexp_clos();
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "kro_fixture.h"
#include "kro_glocal_mod.h"

using namespace base_struct_mod;
using kro_glocal_mod::cplx;
using Wave = core::FArray<cplx, 3>;
using Traces = core::FArray<cplx, 2>;

namespace {

using kro_test::ax1;

// A run's fixed grids: velocity and image 0..3000 by 0..3000, 3 by 2 shots,
// receivers given as offsets -100..100 in x and -20..20 in y.
struct ShotRun {
    dat_grid d;
    pro_grid p;
    out_grid o;
    vel_grid v;
    img_grid i;
    kro_struct_mod::hes_grid h;
    ShotRun() {
        v.ax = v.ay = ax1(301, 10, 0);
        v.az = ax1(11, 10, 0);
        i.ax = i.ay = ax1(151, 20, 0);
        i.az = ax1(11, 10, 0);
        i.ahx = i.ahy = ax1(1, 1, 0);
        d.asx = ax1(3, 100, 1000);
        d.asy = ax1(2, 50, 2000);
        d.agx = ax1(11, 20, -100);
        d.agy = ax1(3, 20, -20);
        d.offset = true;
        d.gxmin_save = -100;
        d.gymin_save = -20;
    }
};

}  // namespace

TEST(ShotPlacement, ShotsRunXFastestAndReceiversFollow) {
    struct ShotCase {
        int ish;
        float sx, sy;
    };
    for (const auto& c : std::vector<ShotCase>{{1, 1000, 2000}, {3, 1200, 2000}, {4, 1000, 2050}, {6, 1200, 2050},
                                                {7, 1000, 2000}}) {
        SCOPED_TRACE(c.ish);
        ShotRun r;
        kro_glocal_mod::kro_glocal(r.p, r.o, r.v, r.d, r.i, r.h, c.ish);
        EXPECT_EQ(r.d.sx, c.sx);
        EXPECT_EQ(r.d.sy, c.sy);
        EXPECT_EQ(r.d.agx.o, c.sx - 100);
        EXPECT_EQ(r.d.agy.o, c.sy - 20);
        // Grids of this shot, built in order: propagation, output, velocity.
        EXPECT_EQ(r.p.ax.o, c.sx - 100);
        EXPECT_EQ(r.p.ax.n, 21);
        EXPECT_EQ(r.p.ay.n, 5);
        EXPECT_EQ(r.p.index_datpro_sx, 11);
        EXPECT_EQ(r.p.index_datpro_sy, 3);
        EXPECT_EQ(r.p.nzstep, 11);
        EXPECT_EQ(r.o.ax.o, c.sx - 100);
        EXPECT_EQ(r.o.ax.n, 11);
        EXPECT_EQ(r.v.index_provel_xmin, static_cast<int>((c.sx - 100) / 10 + 1.5f));
        EXPECT_EQ(r.v.index_provel_ymax, static_cast<int>((c.sy - 20) / 10 + 1.5f) + 4);
    }
}

TEST(ShotPlacement, FromTheShotTableWithoutOffsets) {
    ShotRun r;
    r.d.hdrsou = true;
    r.d.offset = false;
    r.d.comsou = true;
    r.d.agx = ax1(11, 20, 500);
    r.d.agy = ax1(3, 20, 600);
    r.d.hsou.resize(2, 2);
    r.d.hsou(1, 2) = 1234.5f;
    r.d.hsou(2, 2) = 2345.5f;
    kro_glocal_mod::kro_glocal(r.p, r.o, r.v, r.d, r.i, r.h, 2);
    EXPECT_EQ(r.d.sx, 1234.5f);
    EXPECT_EQ(r.d.sy, 2345.5f);
    EXPECT_EQ(r.d.agx.o, 500.0f);
    EXPECT_EQ(r.p.sx, 1234.5f);
    EXPECT_EQ(r.p.ax.o, 500.0f);  // with comsou the source plays no part
    EXPECT_EQ(r.p.index_datpro_sx, 0);
}

TEST(ShotPlacement, RefusesPointsOutsideThePropagationGrid) {
    struct StopCase {
        const char* name;
        std::function<void(ShotRun&)> set;
        std::string err;
    };
    const std::vector<StopCase> cases = {
        {"receivers cut off by a negative border",
         [](ShotRun& r) {
             r.d.comsou = true;
             r.p.nxpad_end = -1;
         },
         " ERROR: receiver outside the propagation grid: ish = 1  ix, iy = 11 1  jx, jy = 21 1  nx, ny = 20 5\n"},
        {"source cut off by a negative border",
         [](ShotRun& r) {
             r.d.gxmin_save = 50;  // receivers 1050..1250, source at 1000
             r.p.nxpad_beg = -1;
         },
         " ERROR: source outside the propagation grid: ish = 1  isx, isy = 0 3  nx, ny = 25 5\n"},
        {"empty shot axes",
         [](ShotRun& r) { r.d.asy.n = 0; },
         " ERROR: empty shot axes: asx%n, asy%n = 3 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = testsupport::run_child([&] {
            ShotRun r;
            c.set(r);
            kro_glocal_mod::kro_glocal(r.p, r.o, r.v, r.d, r.i, r.h, 1);
            return 0;
        });
        EXPECT_EQ(res.status, 3);
        EXPECT_EQ(res.err, c.err);
    }
    // Without the border the source sits on the first sample and passes.
    ShotRun r;
    r.d.gxmin_save = 50;
    kro_glocal_mod::kro_glocal(r.p, r.o, r.v, r.d, r.i, r.h, 1);
    EXPECT_EQ(r.p.index_datpro_sx, 1);
    EXPECT_EQ(r.p.ax.n, 26);
}

// ---- injection and extraction ----------------------------------------------

namespace {

// Propagation grid 8 by 6 at (100, 200), interval 10; receivers every 5 in x
// (pairs share a grid column) and every 10 in y.
struct Geo {
    dat_grid d;
    pro_grid p;
    Geo() {
        p.ax = ax1(8, 10, 100);
        p.ay = ax1(6, 10, 200);
        d.agx = ax1(7, 5, 105);
        d.agy = ax1(3, 10, 210);
        d.ntrg = 21;
    }
};

// Real inner product of the complex vectors seen as real pairs.
template <class A>
double rdot(const A& a, const A& b) {
    double s = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k)
        s += double(a[k].real()) * b[k].real() + double(a[k].imag()) * b[k].imag();
    return s;
}

template <class A>
void randomise(A& a, std::mt19937& g) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& z : a) z = cplx(u(g), u(g));
}

using Op = std::function<void(bool adj, bool add, Wave&, Traces&)>;

// <F w, t> = <w, F' t> for the forward F (adj false) and the adjoint F' (adj
// true); with add the outputs start with other contents, which must be kept.
void dot_test(const Op& op, int nx, int ny, int ntr, int nw, bool add) {
    std::mt19937 g(17 + add);
    Wave w(nx, ny, nw), wout(nx, ny, nw), w0(nx, ny, nw);
    Traces t(ntr, nw), tout(ntr, nw), t0(ntr, nw);
    randomise(w, g);
    randomise(t, g);
    randomise(w0, g);
    randomise(t0, g);
    const Wave wkeep = w;
    const Traces tkeep = t;

    tout = t0;
    op(false, add, w, tout);
    wout = w0;
    op(true, add, wout, t);
    if (add) {
        for (std::size_t k = 0; k < tout.size(); ++k) tout[k] -= t0[k];
        for (std::size_t k = 0; k < wout.size(); ++k) wout[k] -= w0[k];
    }
    const double lhs = rdot(tout, t), rhs = rdot(w, wout);
    EXPECT_NEAR(lhs, rhs, 1e-5 * (std::abs(lhs) + std::abs(rhs))) << "add " << add;
    EXPECT_NE(lhs, 0.0);
    EXPECT_TRUE(std::equal(w.begin(), w.end(), wkeep.begin()));  // inputs untouched
    EXPECT_TRUE(std::equal(t.begin(), t.end(), tkeep.begin()));
}

}  // namespace

TEST(Injection, DotProductTests) {
    struct OpCase {
        const char* name;
        bool receiver, comsou, smtsou;
        int isx, isy;
        bool add_too;  // the point source replaces its value, so add is tested apart
    };
    const std::vector<OpCase> cases = {
        {"receivers", true, false, false, 0, 0, true},
        {"sources on the receiver grid", false, true, false, 0, 0, true},
        {"smoothed source inside", false, false, true, 4, 3, true},
        {"smoothed source at the corner", false, false, true, 1, 1, true},
        {"smoothed source at the far edge", false, false, true, 8, 6, true},
        {"point source", false, false, false, 5, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Geo geo;
        geo.d.comsou = c.comsou;
        geo.d.smtsou = c.smtsou;
        geo.p.index_datpro_sx = c.isx;
        geo.p.index_datpro_sy = c.isy;
        Op op = [&](bool adj, bool add, Wave& w, Traces& t) {
            if (c.receiver)
                kro_glocal_mod::kro_wfr_init(adj, add, w, t, geo.d, geo.p);
            else
                kro_glocal_mod::kro_wfs_init(adj, add, w, t, geo.d, geo.p);
        };
        const int ntr = (c.receiver || c.comsou) ? 21 : 1;
        dot_test(op, 8, 6, ntr, 3, false);
        if (c.add_too) dot_test(op, 8, 6, ntr, 3, true);
    }
}

TEST(Injection, ReceiversShareGridPointsAndAreNotConjugated) {
    Geo geo;
    Traces crec(21, 2);
    crec(1, 2) = cplx(1, 1);   // x 105 -> column 2
    crec(2, 2) = cplx(2, -3);  // x 110 -> column 2 (tie to the later of 1.5, 2.5)
    crec(3, 2) = cplx(5, 0);   // x 115 -> column 3
    Wave w(8, 6, 2);
    w.fill(cplx(9, 9));
    kro_glocal_mod::kro_wfr_init(true, false, w, crec, geo.d, geo.p);
    EXPECT_EQ(w(2, 2, 2), cplx(3, -2));
    EXPECT_EQ(w(3, 2, 2), cplx(5, 0));
    EXPECT_EQ(w(1, 1, 1), cplx(0, 0));

    Wave f(8, 6, 2);
    f(2, 2, 1) = cplx(4, 5);
    Traces out(21, 2);
    out.fill(cplx(1, 0));
    kro_glocal_mod::kro_wfr_init(false, true, f, out, geo.d, geo.p);
    EXPECT_EQ(out(1, 1), cplx(5, 5));
    EXPECT_EQ(out(2, 1), cplx(5, 5));
    EXPECT_EQ(out(3, 1), cplx(1, 0));
}

// The nearest grid column is found in single precision: 0.25 on an interval
// of 0.1 from 0 is column 4 (3 in double).
TEST(Injection, GridPointInSinglePrecision) {
    dat_grid d;
    pro_grid p;
    p.ax = ax1(8, 0.1f, 0.0f);
    p.ay = ax1(6, 0.1f, 0.0f);
    d.agx = ax1(1, 0.1f, 0.25f);
    d.agy = ax1(1, 0.1f, 0.35f);
    Traces crec(1, 1);
    crec(1, 1) = cplx(2, 3);
    Wave w(8, 6, 1);
    kro_glocal_mod::kro_wfr_init(true, false, w, crec, d, p);
    EXPECT_EQ(w(4, 5, 1), cplx(2, 3));
    d.comsou = true;
    kro_glocal_mod::kro_wfs_init(true, false, w, crec, d, p);
    EXPECT_EQ(w(4, 5, 1), cplx(2, -3));
}

TEST(Injection, SourcesArePlacedConjugated) {
    Geo geo;
    geo.d.comsou = true;
    Traces csou(21, 1);
    csou(3, 1) = cplx(1, 1);
    Wave w(8, 6, 1);
    kro_glocal_mod::kro_wfs_init(true, false, w, csou, geo.d, geo.p);
    EXPECT_EQ(w(3, 2, 1), cplx(1, -1));
}

TEST(Injection, PointSourceReplacesItsValue) {
    Geo geo;
    geo.p.index_datpro_sx = 5;
    geo.p.index_datpro_sy = 2;
    Traces csou(1, 2);
    csou(1, 1) = cplx(1, 1);
    csou(1, 2) = cplx(0, 2);
    Wave w(8, 6, 2);
    w.fill(cplx(7, 7));
    kro_glocal_mod::kro_wfs_init(true, true, w, csou, geo.d, geo.p);
    EXPECT_EQ(w(5, 2, 1), cplx(1, -1));
    EXPECT_EQ(w(5, 2, 2), cplx(0, -2));
    EXPECT_EQ(w(4, 2, 1), cplx(7, 7));

    csou.fill(cplx(3, 3));
    kro_glocal_mod::kro_wfs_init(false, true, w, csou, geo.d, geo.p);
    EXPECT_EQ(csou(1, 1), cplx(1, 1));
    EXPECT_EQ(csou(1, 2), cplx(0, 2));
}

TEST(Injection, SmoothedSourceWeights) {
    struct SmoothCase {
        const char* name;
        int isx, isy;
        float s;  // sum of the weights in the window
        int x0, x1, y0, y1;
    };
    const float wt[5] = {0.25f, 0.75f, 1.0f, 0.75f, 0.25f};
    for (const auto& c : std::vector<SmoothCase>{{"inside", 4, 3, 9.0f, 2, 6, 1, 5},
                                                  {"corner", 1, 1, 4.0f, 1, 3, 1, 3},
                                                  {"far edge in x", 8, 3, 6.0f, 6, 8, 1, 5}}) {
        SCOPED_TRACE(c.name);
        Geo geo;
        geo.d.smtsou = true;
        geo.p.index_datpro_sx = c.isx;
        geo.p.index_datpro_sy = c.isy;
        Traces csou(1, 1);
        csou(1, 1) = cplx(1, 1);
        Wave w(8, 6, 1);
        kro_glocal_mod::kro_wfs_init(true, false, w, csou, geo.d, geo.p);
        cplx total(0, 0);
        for (int iy = 1; iy <= 6; ++iy)
            for (int ix = 1; ix <= 8; ++ix) {
                const bool in = ix >= c.x0 && ix <= c.x1 && iy >= c.y0 && iy <= c.y1;
                const float want = in ? wt[ix - c.isx + 2] * wt[iy - c.isy + 2] / c.s : 0.0f;
                EXPECT_NEAR(w(ix, iy, 1).real(), want, 1e-6f) << ix << "," << iy;
                EXPECT_NEAR(w(ix, iy, 1).imag(), -want, 1e-6f) << ix << "," << iy;
                total += w(ix, iy, 1);
            }
        EXPECT_NEAR(total.real(), 1.0f, 1e-6f);  // the spread keeps the trace's sum
        EXPECT_NEAR(total.imag(), -1.0f, 1e-6f);
    }
}

// Weights and their sum in single precision, summed in window order: at the
// corner the sum is exactly 4 (in double it would round to 4 - 2^-21), so the
// corner point gets exactly 1/4 and the far corner of the window w/4 with
// w = (0.5 cos(2 pi/3) + 0.5)^2 as single-precision products.
TEST(Injection, SmoothedSourceAtTheCornerInSinglePrecision) {
    Geo geo;
    geo.d.smtsou = true;
    geo.p.index_datpro_sx = 1;
    geo.p.index_datpro_sy = 1;
    Traces csou(1, 1);
    csou(1, 1) = cplx(1, 0);
    Wave w(8, 6, 1);
    kro_glocal_mod::kro_wfs_init(true, false, w, csou, geo.d, geo.p);
    EXPECT_EQ(w(1, 1, 1).real(), 0.25f);
    EXPECT_EQ(w(2, 1, 1).real(), 0.1875f);
    EXPECT_EQ(w(3, 3, 1).real(), 0x1.fffff8p-7f);
    // The forward sums the window in the same order and divides by the same sum.
    Wave f(8, 6, 1);
    f(1, 1, 1) = cplx(4, 0);
    Traces out(1, 1);
    kro_glocal_mod::kro_wfs_init(false, false, f, out, geo.d, geo.p);
    EXPECT_EQ(out(1, 1), cplx(1, 0));
}

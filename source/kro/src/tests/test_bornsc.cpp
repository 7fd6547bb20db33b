#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "base_fftwv3_mod.h"
#include "child.h"
#include "dot_product.h"
#include "extrap_fixture.h"
#include "farray.h"
#include "kro_bornsc_mod.h"
#include "kro_extrpl_mod.h"
#include "kro_fftwv3_mod.h"
#include "kro_velref_mod.h"
#include "kro_wnbmap_mod.h"

using namespace kro_bornsc_mod;
using cslice = core::FArray<cmplx, 2>;
using cd = std::complex<double>;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// One thread's worth of Born-scattering arrays on an nx by ny grid: the
// wavenumber maps, the work slice with its plan pair, and the operands.
struct Rig {
    int nx, ny;
    float dx, dy;
    core::FArray<float, 1> kx2, ky2;
    std::shared_ptr<base_fftwv3_mod::fft_array<2>> w;
    plan_2d pf, pi;
    cslice b, g;
    core::FArray<float, 2> vel;
    core::FArray<float, 1> vref;
    core::FArray<std::int32_t, 2> vmap;

    Rig(int nx_, int ny_, float dx_ = 10.0f, float dy_ = 10.0f)
        : nx(nx_), ny(ny_), dx(dx_), dy(dy_), kx2(nx_), ky2(ny_), b(nx_, ny_), g(nx_, ny_), vel(nx_, ny_),
          vmap(nx_, ny_) {
        kro_wnbmap_mod::k2_map(kx2, nx, dx);
        kro_wnbmap_mod::k2_map(ky2, ny, dy);
        w = base_fftwv3_mod::fft_array<2>::create(nx, ny);
        base_fftwv3_mod::sfftw_dft_2dx_init(pf, w->block(), nx, ny, 1);
        base_fftwv3_mod::sfftw_dft_2dx_init(pi, w->block(), nx, ny, -1);
    }
    void init(const char* typ, const char* coe, int nop, int nref, float dz = 5.0f) {
        kro_bornsc_init(kx2, ky2, dx, dy, dz, nx, ny, nref, nop, typ, coe);
    }
    void set_vref(std::initializer_list<float> v) {
        vref.resize(static_cast<int>(v.size()));
        int i = 1;
        for (float x : v) vref(i++) = x;
    }
    void oper(const cslice& in, cslice& out, float ws, int opsign) {
        kro_bornsc_oper(out, in, w->block(), vel, vref, vmap, ws, opsign, pf, pi);
    }
};

// exp(i 2 pi (mx (ix-1)/nx + my (iy-1)/ny)): one wavenumber, at transform index
// (mx+1, my+1).
void plane_wave(cslice& b, int mx, int my) {
    const int nx = static_cast<int>(b.extent(0)), ny = static_cast<int>(b.extent(1));
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix)
            b(ix, iy) = cmplx(std::polar(1.0, kTwoPi * (double(mx * (ix - 1)) / nx + double(my * (iy - 1)) / ny)));
}

// max |a - f*b| over the slice, relative to max |f*b|.
double rel_err(const cslice& a, const cslice& b, cd f) {
    double e = 0.0, m = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const cd want = f * cd(b[k]);
        e = std::max(e, std::abs(cd(a[k]) - want));
        m = std::max(m, std::abs(want));
    }
    return e / m;
}

struct BornTest : testing::Test {
    void TearDown() override { kro_bornsc_clos(); }
};

// Taylor coefficient a_k = C(2k, k) / 4^k of (1 - X)^(-1/2), and the
// optimised sets of two and three terms.
double taylor_coef(int k) {
    double a = 1.0;
    for (int j = 1; j <= k; ++j) a *= (2.0 * j - 1.0) / (2.0 * j);
    return a;
}
const std::array<double, 2> kOptimz2 = {0.43727168, 0.7435989};
const std::array<double, 3> kOptimz3 = {0.64686465, -0.65050834, 2.020601};

}  // namespace

TEST(BornCoef, SetsOfCoefficients) {
    struct Case {
        const char* coe;
        int nop;
        std::array<float, 4> want;
    } cases[] = {
        {"taylor", 4, {0.5f, 0.375f, 0.3125f, 0.2734375f}},
        {"taylor", 0, {0.5f, 0.375f, 0.3125f, 0.2734375f}},
        {"taylor", -3, {0.5f, 0.375f, 0.3125f, 0.2734375f}},
        {"optimz", 2, {0.43727168f, 0.7435989f, -9.0f, -9.0f}},
        {"optimz", 3, {0.64686465f, -0.65050834f, 2.020601f, -9.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.coe << " " << c.nop);
        std::array<float, 4> got = {-9.0f, -9.0f, -9.0f, -9.0f};
        kro_phsscr_coef(got, c.coe, c.nop);
        EXPECT_EQ(got, c.want);
    }
    // The Taylor set is the binomial series of (1 - X)**(-1/2).
    double binom = 1.0;
    std::array<float, 4> t{};
    kro_phsscr_coef(t, "taylor", 4);
    for (int n = 1; n <= 4; ++n) {
        binom *= (n - 0.5) / n;
        EXPECT_EQ(double(t[n - 1]), binom) << n;
    }
}

TEST(BornCoef, RefusalsStopWithTheirMessage) {
    struct Case {
        const char* coe;
        int nop;
        const char* typ;
        const char* msg;
    } cases[] = {
        {"taylor", 5, "tayexp", "ERROR: bscnop <= 4, Taylor coef"},
        {"optimz", 1, "fourie", "ERROR: 2 =< bscnop <= 3, Optimized coef"},
        {"optimz", 4, "tayexp", "ERROR: 2 =< bscnop <= 3, Optimized coef"},
        {"OPTIMZ", 2, "fourie", "bsccoe has to be either <taylor> or <optimz>"},
        {"taylo", 2, "tayexp", "bsccoe has to be either <taylor> or <optimz>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.coe << " " << c.nop << " " << c.typ);
        auto r = testsupport::run_child([&] {
            core::FArray<float, 1> k(4);
            kro_bornsc_init(k, k, 1.0f, 1.0f, 1.0f, 4, 4, 1, c.nop, c.typ, c.coe);
            return 0;
        });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, std::string(" ") + c.msg + "\n");
        EXPECT_EQ(r.out, "");
    }
}

// A bad method word passes the set-up and stops the first operator call; so
// does a call after the close.
TEST(BornOper, UnknownMethodStopsAtTheFirstCall) {
    for (const char* typ : {"fouri", "      ", "TAYEXP", "closed"}) {
        SCOPED_TRACE(typ);
        auto r = testsupport::run_child([&] {
            Rig rig(4, 2);
            rig.set_vref({2000.0f});
            rig.vel.fill(2000.0f);
            const bool closed = std::string(typ) == "closed";
            rig.init(closed ? "fourie" : typ, "taylor", 2, 1);
            if (closed) kro_bornsc_clos();
            std::fputs("set up\n", stderr);
            rig.oper(rig.b, rig.g, 10.0f, -1);
            return 0;
        });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, "set up\n bsctyp has to be either <fourie> or <tayexp>\n");
    }
}

TEST_F(BornTest, InitAndClosState) {
    Rig rig(4, 2, 12.5f, 20.0f);
    rig.init("fourie", "optimz", 3, 2, 7.0f);
    EXPECT_EQ(current().kx2, &rig.kx2);
    EXPECT_EQ(current().ky2, &rig.ky2);
    EXPECT_EQ(current().dx, 12.5f);
    EXPECT_EQ(current().dy, 20.0f);
    EXPECT_EQ(current().dz, 7.0f);
    EXPECT_EQ(current().nx, 4);
    EXPECT_EQ(current().ny, 2);
    EXPECT_EQ(current().nvrf, 2);
    EXPECT_EQ(current().bscnop, 3);
    EXPECT_TRUE(current().bsctyp == "fourie");
    EXPECT_TRUE(current().bsccoe == "optimz");
    EXPECT_EQ(current().cc[2], 2.020601f);
    kro_bornsc_clos();
    EXPECT_EQ(current().kx2, nullptr);
    EXPECT_EQ(current().ky2, nullptr);
    EXPECT_EQ(current().dz, 0.0f);
    EXPECT_EQ(current().nx, 0);
    EXPECT_EQ(current().bscnop, 0);
    EXPECT_EQ(current().bsctyp.view(), "      ");
    EXPECT_EQ(current().bsccoe.view(), "      ");
    EXPECT_EQ(current().nvrf, 2);
    EXPECT_EQ(current().cc[2], 2.020601f);
    // Keywords keep their first six characters.
    rig.init("tayexpansion", "taylorseries", 1, 1);
    EXPECT_TRUE(current().bsctyp == "tayexp");
    EXPECT_TRUE(current().bsccoe == "taylor");
}

// Nearest reference velocity, a tie to the higher one.
TEST_F(BornTest, EachPointSelectsItsReferenceVelocity) {
    const float v[] = {1600.0f, 2240.0f, 2260.0f, 2250.0f, 3400.0f, 1000.0f};
    const int want[] = {1, 2, 3, 3, 4, 1};
    Rig rig(6, 1);
    for (int i = 1; i <= 6; ++i) rig.vel(i, 1) = v[i - 1];
    rig.set_vref({1500.0f, 2000.0f, 2500.0f, 3000.0f});
    rig.vmap.fill(99);
    rig.init("fourie", "taylor", 1, 4);
    rig.oper(rig.b, rig.g, 30.0f, -1);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(rig.vmap(i, 1), want[i - 1]) << v[i - 1];

    // One reference velocity: 1 everywhere.
    rig.set_vref({2000.0f});
    rig.init("fourie", "taylor", 1, 1);
    rig.oper(rig.b, rig.g, 30.0f, -1);
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(rig.vmap(i, 1), 1);
}

// A plane wave in a uniform medium: the analytic multiplier
// -i*opsign*dz*(ws/v**2)/sqrt(1 - X) for "fourie", the series truncated after
// bscnop terms for "tayexp"; opsign +1 negates.
TEST_F(BornTest, PlaneWaveInAUniformMedium) {
    Rig rig(16, 8);
    const float v = 2000.0f, ws = 400.0f, dz = 5.0f;
    rig.vel.fill(v);
    rig.set_vref({v});
    plane_wave(rig.b, 2, 7);  // my = 7 is wavenumber -1 of 8
    const double kk2 = double(rig.kx2(3)) + double(rig.ky2(8));
    const double X = kk2 * v * v / (double(ws) * ws);
    ASSERT_NEAR(X, 0.3084, 1e-3);
    for (int opsign : {-1, 1}) {
        SCOPED_TRACE(opsign);
        const cd lead = cd(0.0, -opsign * dz) * (double(ws) / (double(v) * v));
        rig.init("fourie", "taylor", 4, 1, dz);
        rig.oper(rig.b, rig.g, ws, opsign);
        EXPECT_LT(rel_err(rig.g, rig.b, lead / std::sqrt(1.0 - X)), 2e-6);

        const std::array<double, 4> taylor = {0.5, 0.375, 0.3125, 0.2734375};
        double series = 1.0;
        for (int n = 1; n <= 4; ++n) {
            series += taylor[n - 1] * std::pow(X, n);
            rig.init("tayexp", "taylor", n, 1, dz);
            rig.oper(rig.b, rig.g, ws, opsign);
            EXPECT_LT(rel_err(rig.g, rig.b, lead * series), 2e-6) << n;
        }
        // Four terms: within the truncation of the series.
        EXPECT_LT(rel_err(rig.g, rig.b, lead / std::sqrt(1.0 - X)), 2e-3);

        const double o3 = 1.0 + 0.64686465 * X - 0.65050834 * X * X + 2.020601 * X * X * X;
        rig.init("tayexp", "optimz", 3, 1, dz);
        rig.oper(rig.b, rig.g, ws, opsign);
        EXPECT_LT(rel_err(rig.g, rig.b, lead * o3), 2e-6);
    }
}

// With no series term "tayexp" is the leading factor at every point, each
// with its own velocity; "fourie" without wavenumbers steeper than 80 degrees.
TEST_F(BornTest, LeadingTermUsesTheLocalVelocity) {
    Rig rig(8, 4);
    std::mt19937 gen(11);
    dottest::randomize(rig.b, gen);
    for (int iy = 1; iy <= 4; ++iy)
        for (int ix = 1; ix <= 8; ++ix) rig.vel(ix, iy) = 1500.0f + 100.0f * ix + 250.0f * iy;
    for (int nop : {0, -3}) {
        rig.init("tayexp", "taylor", nop, 1, 4.0f);
        rig.oper(rig.b, rig.g, 50.0f, -1);
        for (int iy = 1; iy <= 4; ++iy)
            for (int ix = 1; ix <= 8; ++ix) {
                const double v = rig.vel(ix, iy);
                const cd want = cd(0.0, 4.0) * (50.0 / (v * v)) * cd(rig.b(ix, iy));
                EXPECT_LT(std::abs(cd(rig.g(ix, iy)) - want), 1e-6 * std::abs(want)) << ix << "," << iy;
            }
    }
}

// Each point takes the result computed with its own reference velocity.
TEST_F(BornTest, SeveralReferenceVelocitiesSplitTheSlice) {
    Rig rig(8, 4);
    std::mt19937 gen(5);
    dottest::randomize(rig.b, gen);
    for (int iy = 1; iy <= 4; ++iy)
        for (int ix = 1; ix <= 8; ++ix) rig.vel(ix, iy) = (ix + iy) % 3 == 0 ? 3100.0f : 1450.0f;
    const float ws = 60.0f;
    rig.set_vref({1500.0f, 3000.0f});
    rig.init("fourie", "taylor", 1, 2);
    cslice both(8, 4), slow(8, 4), fast(8, 4);
    rig.oper(rig.b, both, ws, -1);
    rig.set_vref({1500.0f});
    rig.init("fourie", "taylor", 1, 1);
    rig.oper(rig.b, slow, ws, -1);
    rig.set_vref({3000.0f});
    rig.oper(rig.b, fast, ws, -1);
    for (int iy = 1; iy <= 4; ++iy)
        for (int ix = 1; ix <= 8; ++ix)
            EXPECT_EQ(both(ix, iy), rig.vel(ix, iy) > 2000.0f ? fast(ix, iy) : slow(ix, iy)) << ix << "," << iy;
}

// The cut: kz2 at or above cos**2(80 deg) is kept, anything below is zero.
// A 1 by 1 grid with chosen squared wavenumbers: kz2 = 1 - kk2.
TEST_F(BornTest, WavenumbersSteeperThanEightyDegreesAreCut) {
    const double ulp = std::ldexp(1.0, -24);  // spacing of 1 - kk2 here
    const double m = std::ceil(double(kz2max) / ulp);
    struct Case {
        double kz2;
        bool kept;
    } cases[] = {{m * ulp, true}, {(m - 1) * ulp, false}, {0.5, true}, {0.0, false}, {-3.0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kz2);
        Rig rig(1, 1);
        rig.kx2(1) = static_cast<float>(1.0 - c.kz2);
        ASSERT_EQ(1.0f - rig.kx2(1), static_cast<float>(c.kz2));
        rig.ky2(1) = 0.0f;
        rig.vel(1, 1) = 1.0f;
        rig.set_vref({1.0f});
        rig.b(1, 1) = {1.0f, 2.0f};
        rig.init("fourie", "taylor", 1, 1, 1.0f);
        rig.oper(rig.b, rig.g, 1.0f, -1);
        const cd want = c.kept ? cd(0.0, 1.0) * cd(1.0, 2.0) / std::sqrt(double(float(c.kz2))) : cd(0.0);
        EXPECT_LT(std::abs(cd(rig.g(1, 1)) - want), 1e-6 * (1.0 + std::abs(want)));
    }
}

// One point, where the transforms are the identity, against the factors in
// double: "fourie" -i opsign dz (ws / v^2) (1 - X)^(-1/2), X = kk2 v^2 / ws^2
// at the reference velocity v; "tayexp" -i opsign dz (ws / w^2) S(X') at the
// point's own velocity w, X' = kk2 w^2 / ws^2, S = 1 + sum c_k X'^k with
// Taylor's c_k = C(2k, k) / 4^k or the optimised set. Tolerances, u the
// unit roundoff: X carries 5u of itself (the sum kx2 + ky2 included), so
// 1 - X carries u + 5u X / (1 - X) of itself and its square root half that
// plus u; the other divisions and products add at most 6u. Each series term
// carries at most 8u of itself (powers, sum, coefficient, products), each
// partial sum and the final scaling stored in single precision u.
TEST_F(BornTest, OnePointAgainstTheFactorsInDouble) {
    std::mt19937 gen(17);
    auto uni = [&](float a, float b) { return std::uniform_real_distribution<float>(a, b)(gen); };
    const double u = 0x1p-24;
    Rig rig(1, 1);
    for (int k = 0; k < 150; ++k) {
        const float v = uni(1500.0f, 3500.0f), vloc = uni(1500.0f, 3500.0f);
        const float ws = uni(5.0f, 200.0f), dz = uni(1.0f, 20.0f);
        const int opsign = k % 2 ? 1 : -1;
        const float kk = uni(0.0f, 0.95f) * ws * ws / (v * v);
        rig.kx2(1) = 0.3f * kk;
        rig.ky2(1) = kk - rig.kx2(1);
        const double kk2 = double(rig.kx2(1)) + double(rig.ky2(1));
        rig.b(1, 1) = {uni(-1.0f, 1.0f), uni(-1.0f, 1.0f)};
        const cd b(rig.b(1, 1));
        const cd i_sdz(0.0, -opsign * double(dz));
        SCOPED_TRACE(testing::Message() << "case " << k);

        rig.set_vref({v});
        rig.vel(1, 1) = vloc;
        rig.init("fourie", "taylor", 1, 1, dz);
        rig.oper(rig.b, rig.g, ws, opsign);
        const double x = kk2 * v * v / (double(ws) * ws);
        ASSERT_GE(1.0 - x, 0.05);
        const cd want = i_sdz * (double(ws) / (double(v) * v)) / std::sqrt(1.0 - x) * b;
        EXPECT_LE(std::abs(cd(rig.g(1, 1)) - want), std::abs(want) * u * (10.0 + 3.0 * x / (1.0 - x)));

        const int nop = k % 3 + 1;
        const bool opt = nop == 3 && k % 2;
        rig.init("tayexp", opt ? "optimz" : "taylor", nop, 1, dz);
        rig.oper(rig.b, rig.g, ws, opsign);
        const double xl = kk2 * vloc * vloc / (double(ws) * ws);
        double series = 1.0, size = 1.0;
        for (int n = 1; n <= nop; ++n) {
            const double term = (opt ? kOptimz3[n - 1] : taylor_coef(n)) * std::pow(xl, n);
            series += term;
            size += std::abs(term);
        }
        const double lead = double(ws) / (double(vloc) * vloc);
        const cd want_t = i_sdz * lead * series * b;
        EXPECT_LE(std::abs(cd(rig.g(1, 1)) - want_t), std::abs(b) * dz * lead * u * (8.0 * size + nop + 2.0)) << nop;
    }
}

// Zero frequency: nothing is scattered, by either method (no NaN).
TEST_F(BornTest, ZeroFrequencyScattersNothing) {
    Rig rig(8, 4);
    std::mt19937 gen(2);
    dottest::randomize(rig.b, gen);
    rig.vel.fill(2000.0f);
    rig.set_vref({2000.0f});
    for (const char* typ : {"fourie", "tayexp"}) {
        SCOPED_TRACE(typ);
        rig.init(typ, "taylor", 3, 1);
        rig.g.fill({5.0f, 5.0f});
        rig.oper(rig.b, rig.g, 0.0f, -1);
        EXPECT_EQ(dottest::max_abs(rig.g), 0.0);
    }
    // No reference velocity with "fourie": nothing scattered either.
    rig.init("fourie", "taylor", 1, 0);
    rig.g.fill({5.0f, 5.0f});
    rig.oper(rig.b, rig.g, 40.0f, -1);
    EXPECT_EQ(dottest::max_abs(rig.g), 0.0);
}

// The scattering operator is i*opsign times a Hermitian one (the background
// medium uniform for "tayexp", or one reference velocity for "fourie"), so its
// adjoint is the operator with the opposite sign.
TEST_F(BornTest, OppositeSignIsTheAdjoint) {
    struct Case {
        const char* typ;
        const char* coe;
        int nop;
        bool uniform;
    } cases[] = {{"fourie", "taylor", 1, false}, {"tayexp", "taylor", 4, true}, {"tayexp", "optimz", 3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.typ << " " << c.coe);
        Rig rig(12, 6);
        std::mt19937 gen(9);
        for (auto& v : rig.vel) v = c.uniform ? 2200.0f : std::uniform_real_distribution<float>(1500.0f, 3000.0f)(gen);
        rig.set_vref({2200.0f});
        rig.init(c.typ, c.coe, c.nop, 1);
        auto op = [&](bool adj, bool add, cslice& m, cslice& d) {
            cslice out(12, 6);
            rig.oper(adj ? d : m, out, 1500.0f, adj ? 1 : -1);
            cslice& y = adj ? m : d;
            for (std::size_t k = 0; k < y.size(); ++k) y[k] = add ? y[k] + out[k] : out[k];
        };
        dottest::expect_adjoint(op, cslice(12, 6), cslice(12, 6), 1e-5);
    }
}

// The reference velocities of a slice as the kernels pick them, then the
// scattering with them: every point uses the nearest of the list.
TEST_F(BornTest, WithTheReferenceVelocitiesOfTheSlice) {
    Rig rig(4, 3);
    const float v[12] = {1000, 1020, 1100, 2000, 2950, 3000, 1500, 1600, 2400, 2600, 1040, 2990};
    for (int k = 0; k < 12; ++k) rig.vel[k] = v[k];
    rig.vref.resize(4);
    kro_velref_mod::kro_velref_init(4);
    kro_velref_mod::kro_velref_oper(rig.vel, rig.vref);
    kro_velref_mod::kro_velref_clos();
    ASSERT_EQ(rig.vref(2), 1100.0f);
    ASSERT_EQ(rig.vref(3), 2600.0f);
    rig.init("fourie", "taylor", 1, 4);
    rig.oper(rig.b, rig.g, 20.0f, -1);
    const int want[12] = {1, 1, 2, 3, 4, 4, 2, 2, 3, 3, 1, 4};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(rig.vmap[k], want[k]) << v[k];
}

// Many threads at once, each on its own work slice, plan pair and map, as the
// kernels' frequency loops run it: the same slices as one thread alone.
TEST_F(BornTest, ThreadsWithTheirOwnSlicesAndPlans) {
    const int nx = 16, ny = 8, nth = 4, nw = 12;
    Rig rig(nx, ny);
    std::mt19937 gen(4);
    dottest::randomize(rig.b, gen);
    for (auto& v : rig.vel) v = std::uniform_real_distribution<float>(1500.0f, 3500.0f)(gen);
    rig.set_vref({1600.0f, 2500.0f, 3400.0f});
    auto stack = kro_fftwv3_mod::slice_stack::create(nx, ny, nth);
    kro_fftwv3_mod::plan_array pf, pi;
    kro_fftwv3_mod::kro_fftw_init(pf, pi, stack, nx, ny, nth);
    core::FArray<std::int32_t, 3> maps(nx, ny, nth);
    for (const char* typ : {"fourie", "tayexp"}) {
        SCOPED_TRACE(typ);
        rig.init(typ, "taylor", 3, 3);
        std::vector<cslice> serial(nw, cslice(nx, ny)), par(nw, cslice(nx, ny));
        for (int iw = 0; iw < nw; ++iw) rig.oper(rig.b, serial[iw], 100.0f + 40.0f * iw, -1);
#pragma omp parallel for schedule(dynamic, 1) num_threads(nth)
        for (int iw = 0; iw < nw; ++iw) {
            const int ith = omp_get_thread_num() + 1;
            struct map_view {
                core::FArray<std::int32_t, 3>* m;
                int t;
                std::int32_t& operator()(std::int64_t i, std::int64_t j) const { return (*m)(i, j, t); }
            } vmap{&maps, ith};
            kro_bornsc_oper(par[iw], rig.b, stack->slice(ith), rig.vel, rig.vref, vmap, 100.0f + 40.0f * iw, -1,
                            pf(ith), pi(ith));
        }
        for (int iw = 0; iw < nw; ++iw)
            EXPECT_LE(dottest::max_abs_diff(par[iw], serial[iw]), 1e-5 * dottest::max_abs(serial[iw])) << iw;
    }
}

// The scattered field is the derivative in velocity of the one-step phase
// shift: in a uniform medium v, Born(P(v) b) = dP/dv b, P the propagator
// (kro_extrpl_mod::ssr_phs), the derivative taken by the fourth-order central
// difference (8 (P(v+h) - P(v-h)) - (P(v+2h) - P(v-2h))) / 12h. The field b has
// unit-modulus, random-phase spectrum on the wavenumbers of up to about 57
// degrees (kz2 >= 0.3, inside the 80-degree cut) and none elsewhere; both
// sides are compared wavenumber by wavenumber, relative to the derivative's
// factor f = dz ws / (v^2 sqrt(1 - X)), X = (kx2 + ky2) v^2 / ws^2.
// "fourie": within 1e-4. The difference's truncation is (h f)^4 / 30 < 2e-6
// (h f is at most 0.08); its rounding about 1.5 eps / (h f) ~ 1e-5, eps the
// few ulps of an FFT round trip.
// "tayexp": the series S(X) replaces (1 - X)^(-1/2), so the two differ by
// dz ws / v^2 |S(X) - (1 - X)^(-1/2)|. Taylor's coefficients are
// a_k = C(2k, k) / 4^k, positive and falling, so the remainder after n terms
// lies between a_(n+1) X^(n+1) and a_(n+1) X^(n+1) / (1 - X). The optimised
// sets are held to their largest deviation over the field's range of X.
TEST_F(BornTest, ScatteredFieldIsTheVelocityDerivativeOfThePhaseShift) {
    const int n1 = 13, n2 = 9;
    const float v = 2000.0f, ws = 800.0f, dz = 10.0f, h = 20.0f;
    const double lead0 = double(dz) * ws / (double(v) * v);
    extrap_test::Grid g(n1, n2, 10.0f, 12.5f);
    Rig rig(n1, n2, 10.0f, 12.5f);
    rig.vel.fill(v);
    rig.set_vref({v});
    auto x_of = [&](int ix, int iy) { return (double(g.kx2(ix)) + double(g.ky2(iy))) * v * v / (double(ws) * ws); };

    // The field, from its spectrum.
    std::mt19937 gen(21);
    std::uniform_real_distribution<double> angle(0.0, kTwoPi);
    int support = 0;
    double xmax = 0.0;
    for (int iy = 1; iy <= n2; ++iy)
        for (int ix = 1; ix <= n1; ++ix) {
            const double x = x_of(ix, iy);
            const bool in = 1.0 - x >= 0.3;
            g.slice(ix, iy) = in ? cmplx(std::polar(1.0, angle(gen))) : cmplx{};
            support += in;
            if (in) xmax = std::max(xmax, x);
        }
    ASSERT_GE(support, n1 * n2 / 2);
    ASSERT_GT(xmax, 0.6);
    base_fftwv3_mod::sfftw_dft_2dx_oper(g.i);
    cslice b = g.blank();
    g.store(b, false);

    auto step = [&](const cslice& in, float vel, int opsign) {
        g.load(in);
        kro_extrpl_mod::ssr_phs(false, g.slice, rig.vel, g.kx2, g.ky2, vel, ws, dz, n1, n2, opsign, g.f, g.i);
        cslice out = g.blank();
        g.store(out, false);
        return out;
    };

    auto series = [](const double* c, int n, double x) {
        double s = 1.0, p = 1.0;
        for (int k = 0; k < n; ++k) s += c[k] * (p *= x);
        return s;
    };
    auto worst = [&](const double* c, int n) {
        double w = 0.0;
        for (int k = 0; k <= 1000; ++k) {
            const double x = xmax * k / 1000.0;
            w = std::max(w, std::abs(series(c, n, x) - 1.0 / std::sqrt(1.0 - x)));
        }
        return w;
    };
    struct Method {
        const char* typ;
        const char* coe;
        int nop;
    };
    const std::vector<Method> methods = {{"fourie", "taylor", 1}, {"tayexp", "taylor", 0}, {"tayexp", "taylor", 1},
                                         {"tayexp", "taylor", 2}, {"tayexp", "taylor", 4}, {"tayexp", "optimz", 2},
                                         {"tayexp", "optimz", 3}};
    for (int opsign : {1, -1}) {
        const cslice pm2 = step(b, v - 2 * h, opsign), pm1 = step(b, v - h, opsign);
        const cslice pp1 = step(b, v + h, opsign), pp2 = step(b, v + 2 * h, opsign);
        cslice deriv = g.blank();
        for (std::size_t k = 0; k < deriv.size(); ++k)
            deriv[k] = cmplx((8.0 * (cd(pp1[k]) - cd(pm1[k])) - (cd(pp2[k]) - cd(pm2[k]))) / (12.0 * h));
        const cslice dspec = g.spectrum(deriv);
        const cslice pb = step(b, v, opsign);
        for (const auto& m : methods) {
            SCOPED_TRACE(testing::Message() << m.typ << " " << m.coe << " " << m.nop << ", opsign " << opsign);
            rig.init(m.typ, m.coe, m.nop, 1, dz);
            rig.oper(pb, rig.g, ws, opsign);
            const cslice bspec = g.spectrum(rig.g);
            const bool fourie = std::string(m.typ) == "fourie";
            const bool optimz = std::string(m.coe) == "optimz";
            const double bound = optimz ? worst(m.nop == 2 ? kOptimz2.data() : kOptimz3.data(), m.nop) : 0.0;
            for (int iy = 1; iy <= n2; ++iy)
                for (int ix = 1; ix <= n1; ++ix) {
                    const double x = x_of(ix, iy);
                    if (1.0 - x < 0.3) continue;
                    const double exact = 1.0 / std::sqrt(1.0 - x);
                    // Deviation on the scale of (1 - X)^(-1/2).
                    const double dev = std::abs(cd(bspec(ix, iy)) - cd(dspec(ix, iy))) / lead0;
                    const double slack = 1e-4 * exact;
                    if (fourie) {
                        EXPECT_LE(dev, slack) << ix << "," << iy;
                    } else if (optimz) {
                        EXPECT_LE(dev, bound + slack) << ix << "," << iy;
                    } else {
                        const double first = taylor_coef(m.nop + 1) * std::pow(x, m.nop + 1);
                        EXPECT_LE(dev, first / (1.0 - x) + slack) << ix << "," << iy;
                        EXPECT_GE(dev, first - slack) << ix << "," << iy;
                    }
                }
        }
    }
}

namespace {

// "fourie" as first written, a branch per wavenumber and per point, the map
// chosen on every call: the bits the module's loops must keep.
template <class R>
void fourie_as_written(cslice& gwfd, const cslice& bwfd, const work_slice& wtmp, const core::FArray<float, 2>& bvel,
                       const R& vref, core::FArray<std::int32_t, 2>& vmap, float ws, std::int32_t opsign,
                       const plan_2d& plan_2dxf, const plan_2d& plan_2dxi) {
    const state& st = current();
    const std::int32_t nx = st.nx, ny = st.ny, nvrf = st.nvrf;
    const cmplx isdz(0.0f, static_cast<float>(opsign) * st.dz);
    for (std::int32_t iy = 1; iy <= ny; ++iy)
        for (std::int32_t ix = 1; ix <= nx; ++ix) vmap(ix, iy) = select_vref(bvel(ix, iy), vref, nvrf);
    const core::FArray<float, 1>& kx = *st.kx2;
    const core::FArray<float, 1>& ky = *st.ky2;
    for (std::int32_t ivrf = 1; ivrf <= nvrf; ++ivrf) {
        const float v = vref(ivrf);
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) wtmp(ix, iy) = bwfd(ix, iy);
        const float sf = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxf);
        const float v2 = v * v;
        for (std::int32_t iky = 1; iky <= ny; ++iky)
            for (std::int32_t ikx = 1; ikx <= nx; ++ikx) {
                const float kk2 = kx(ikx) + ky(iky);
                const float kz2 = 1.0f - ((kk2 / ws) / ws) * v2;
                if (kz2 >= kz2max) {
                    const float s = std::sqrt(kz2);
                    const cmplx w = wtmp(ikx, iky);
                    wtmp(ikx, iky) = cmplx(w.real() / sf / s, w.imag() / sf / s);
                } else {
                    wtmp(ikx, iky) = cmplx(0.0f, 0.0f);
                }
            }
        const float si = base_fftwv3_mod::sfftw_dft_2dx_unscaled(plan_2dxi);
        const float f = -((ws / v) / v);
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix)
                if (vmap(ix, iy) == ivrf) {
                    const cmplx w = wtmp(ix, iy);
                    const cmplx g(f * (w.real() / si), f * (w.imag() / si));
                    gwfd(ix, iy) = nvrf == 1 ? detail::mul(g, isdz) : g;
                }
    }
    if (nvrf > 1)
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) gwfd(ix, iy) = detail::mul(gwfd(ix, iy), isdz);
}

bool same_bits(const cslice& a, const cslice& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cmplx)) == 0;
}

}  // namespace

// The bits of the loops as first written, on a slice with lateral variation
// and signed zeros in it, with the slice prepared or not, in place or not;
// frequencies with every wavenumber, some and none past the cut, and zero.
// A prepared slice leaves vmap alone; a changed reference list is not taken
// for the prepared one.
TEST_F(BornTest, FourieKeepsTheBitsOfTheLoopsAsWritten) {
    const int nx = 13, ny = 9;
    Rig rig(nx, ny);
    std::mt19937 gen(31);
    dottest::randomize(rig.b, gen);
    for (int k = 0; k < 20; ++k) rig.b[k * 5] = k % 2 ? cmplx(-0.0f, 0.0f) : cmplx(0.0f, -0.0f);
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix) rig.vel(ix, iy) = 1500.0f + 140.0f * ix + 60.0f * iy;
    cslice want(nx, ny), got(nx, ny);
    core::FArray<std::int32_t, 2> want_map(nx, ny);
    for (int nvrf : {1, 3})
        for (bool prepare : {false, true})
            for (bool in_place : {false, true})
                for (int opsign : {-1, 1})
                    for (float ws : {0.0f, 40.0f, 300.0f, 3000.0f}) {
                        SCOPED_TRACE(testing::Message() << "nvrf " << nvrf << (prepare ? " prepared" : "")
                                                        << (in_place ? " in place" : "") << " opsign " << opsign
                                                        << " ws " << ws);
                        if (nvrf == 1)
                            rig.set_vref({2200.0f});
                        else
                            rig.set_vref({1700.0f, 2400.0f, 3100.0f});
                        rig.init("fourie", "taylor", 1, nvrf, 7.5f);
                        if (prepare) kro_bornsc_prepare(rig.vel, rig.vref);
                        want = rig.b;
                        got = rig.b;
                        if (!in_place) {
                            want.fill({NAN, 1.0f});
                            got.fill({NAN, 1.0f});
                        }
                        fourie_as_written(want, in_place ? want : rig.b, rig.w->block(), rig.vel, rig.vref, want_map,
                                          ws, opsign, rig.pf, rig.pi);
                        rig.vmap.fill(99);
                        rig.oper(in_place ? got : rig.b, got, ws, opsign);
                        EXPECT_TRUE(same_bits(got, want));
                        if (prepare)
                            EXPECT_EQ(std::count(rig.vmap.begin(), rig.vmap.end(), 99), nx * ny);
                        else
                            EXPECT_TRUE(std::equal(rig.vmap.begin(), rig.vmap.end(), want_map.begin()));
                    }
    // Another list after the slice was prepared: chosen afresh.
    rig.set_vref({1700.0f, 2400.0f, 3100.0f});
    rig.init("fourie", "taylor", 1, 3);
    kro_bornsc_prepare(rig.vel, rig.vref);
    rig.vref(2) = 2000.0f;
    fourie_as_written(want, rig.b, rig.w->block(), rig.vel, rig.vref, want_map, 300.0f, -1, rig.pf, rig.pi);
    rig.oper(rig.b, got, 300.0f, -1);
    EXPECT_TRUE(same_bits(got, want));
    EXPECT_TRUE(std::equal(rig.vmap.begin(), rig.vmap.end(), want_map.begin()));
}

// The perturbation operator against its loops as first written, bit for
// bit, signed zeros among the values: -0 + 0 is +0 without add.
TEST(BornScatterOp, KeepsTheBitsOfTheLoopsAsWritten) {
    const std::size_t n = 23;
    std::mt19937 gen(8);
    std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
    std::vector<cmplx> g(n), w0(n);
    std::vector<float> v0(n);
    for (std::size_t k = 0; k < n; ++k) {
        g[k] = k % 4 == 0 ? cmplx(-0.0f, 0.0f) : cmplx(uni(gen), uni(gen));
        w0[k] = k % 3 == 0 ? cmplx(-0.0f, -0.0f) : cmplx(uni(gen), uni(gen));
        v0[k] = k % 5 == 0 ? -0.0f : uni(gen);
    }
    const scatter_op op(g);
    for (bool adj : {false, true})
        for (bool add : {false, true}) {
            SCOPED_TRACE(testing::Message() << "adj " << adj << " add " << add);
            std::vector<cmplx> w = w0, want_w = w0;
            std::vector<float> v = v0, want_v = v0;
            for (std::size_t k = 0; k < n; ++k)
                if (!adj) {
                    const cmplx a = add ? want_w[k] : cmplx{};
                    want_w[k] = cmplx(a.real() + v0[k] * g[k].real(), a.imag() + v0[k] * g[k].imag());
                } else {
                    const float a = add ? want_v[k] : 0.0f;
                    want_v[k] = a + (w0[k].real() * g[k].real() + w0[k].imag() * g[k].imag());
                }
            op(adj, add, v, w);
            EXPECT_EQ(std::memcmp(w.data(), want_w.data(), n * sizeof(cmplx)), 0);
            EXPECT_EQ(std::memcmp(v.data(), want_v.data(), n * sizeof(float)), 0);
        }
}

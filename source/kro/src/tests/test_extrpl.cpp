#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "dot_product.h"
#include "extrap_fixture.h"
#include "kro_extrpl_mod.h"

using namespace extrap_test;
using cd = std::complex<double>;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// exp(i 2 pi (mx (ix-1)/nx + my (iy-1)/ny))
field plane_wave(int nx, int ny, int mx, int my) {
    field a(nx, ny);
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix)
            a(ix, iy) = cmplx(std::polar(1.0, kTwoPi * (double(mx * (ix - 1)) / nx + double(my * (iy - 1)) / ny)));
    return a;
}

struct PlaneCase {
    int mx, my;
    bool adj;
    int opsign;
};

}  // namespace

// A plane wave stepped one depth level in constant velocity gets exactly
// exp(i psign kz dz), psign = opsign (forward) or -opsign (adjoint); beyond
// the evanescent limit it is damped by exp(-|kz| dz) whatever the signs.
TEST(PhaseShiftStep, PlaneWaveInConstantVelocity) {
    Grid g(16, 12, 10.0f, 12.5f);
    const float vref = 2000.0f, ws = float(kTwoPi * 20.0), dz = 10.0f;
    const double wov = double(ws) / vref;  // 0.0628; kx step 0.039, ky step 0.042
    const auto vmod = velocity(g.nx, g.ny, 2000.0f, 2000.0f);
    std::vector<PlaneCase> cases;
    for (bool adj : {false, true})
        for (int opsign : {1, -1})
            for (auto [mx, my] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, -1}, {-1, 1}, {2, 0}, {3, -4}})
                cases.push_back({mx, my, adj, opsign});
    for (const auto& c : cases) {
        SCOPED_TRACE("m = (" + std::to_string(c.mx) + ", " + std::to_string(c.my) + ") adj " + std::to_string(c.adj) +
                     " opsign " + std::to_string(c.opsign));
        const double kx = kTwoPi * c.mx / (g.nx * g.dx), ky = kTwoPi * c.my / (g.ny * g.dy);
        const double kz2 = 1.0 - (kx * kx + ky * ky) / (wov * wov);
        const int psign = c.adj ? -c.opsign : c.opsign;
        const cd factor =
            kz2 >= 0 ? std::polar(1.0, psign * wov * dz * std::sqrt(kz2)) : cd(std::exp(-wov * dz * std::sqrt(-kz2)));
        if (c.mx == 2 || c.mx == 3) {
            EXPECT_LT(kz2, 0.0);
        }
        const field in = plane_wave(g.nx, g.ny, c.mx, c.my);
        for (auto op : {kro_extrpl_mod::ssr_phs, kro_extrpl_mod::ssr_ssf}) {
            g.load(in);
            EXPECT_EQ(op(c.adj, g.slice, vmod, g.kx2, g.ky2, vref, ws, dz, g.nx, g.ny, c.opsign, g.f, g.i), 0);
            double err = 0.0;
            for (int iy = 1; iy <= g.ny; ++iy)
                for (int ix = 1; ix <= g.nx; ++ix)
                    err = std::max(err, std::abs(cd(g.slice(ix, iy)) - factor * cd(in(ix, iy))));
            EXPECT_LT(err, 2e-6);
        }
    }
}

// The factor on a slice already in the wavenumber domain, sample by sample:
// zero wavenumber exp(i psign wov dz), kz2 exactly 0 unchanged, evanescent
// damped alike for both signs and directions.
TEST(PhaseShiftStep, FactorAtZeroCriticalAndEvanescentWavenumbers) {
    Grid g(4, 1);
    const float ws = 50.0f, vref = 2500.0f, dz = 25.0f;
    const float wov = ws / vref, wov2 = wov * wov;
    g.kx2(1) = 0.0f;
    g.kx2(2) = wov2;          // kz2 = 0
    g.kx2(3) = 4.0f * wov2;   // kz2 = -3
    g.kx2(4) = 0.36f * wov2;  // kz2 = 0.64
    g.ky2(1) = 0.0f;
    for (bool adj : {false, true})
        for (int opsign : {1, -1}) {
            SCOPED_TRACE(std::to_string(adj) + " " + std::to_string(opsign));
            const float psign = float(adj ? -opsign : opsign);
            for (int k = 1; k <= 4; ++k) g.slice(k, 1) = {0.6f, -0.8f};
            kro_extrpl_mod::phase_shift(adj, g.slice, g.kx2, g.ky2, vref, ws, dz, 4, 1, opsign);
            const cd in(0.6, -0.8);
            EXPECT_LT(std::abs(cd(g.slice(1, 1)) - std::polar(1.0, double(psign * wov * dz)) * in), 1e-6);
            EXPECT_EQ(g.slice(2, 1), cmplx(0.6f, -0.8f));
            const float damp = std::exp(-wov * dz * std::sqrt(3.0f));
            EXPECT_FLOAT_EQ(g.slice(3, 1).real(), 0.6f * damp);
            EXPECT_FLOAT_EQ(g.slice(3, 1).imag(), -0.8f * damp);
            EXPECT_LT(std::abs(cd(g.slice(4, 1)) - std::polar(1.0, double(psign * wov * dz * 0.8f)) * in), 1e-6);
        }
}

// Both factors on every sample of an odd grid where most wavenumbers
// propagate, against exp(i psign wov dz sqrt(kz2)) (exp(-wov dz sqrt(-kz2))
// where evanescent) and exp(i psign ws dz (1/v - 1/vref)), both in double.
// Tolerance: a first-order bound of the single-precision evaluation, u the
// unit roundoff. kz2 = 1 - ky2/wov^2 - kx2/wov^2 carries at most 6u
// (wov^2 3u, each quotient 4u of a term at most 1, two subtractions), so
// sqrt(kz2) is off by min(3u/s, sqrt(6u)) + u s, s = sqrt(|kz2|); the phase
// psign wov dz s adds 3u of itself; the slowness phase wov dz (vref/v - 1)
// is off by wov dz (u r + 4u |r - 1|), r = vref/v; sine, cosine (or the
// exponential) and the complex product add at most 8u of the sample.
TEST(PhaseShiftStep, FactorsAgainstTheirDoublePrecisionValues) {
    Grid g(13, 9, 10.0f, 12.5f);
    const auto v = velocity(g.nx, g.ny, 1500.0f, 3000.0f);
    const float vref = 2100.0f, ws = 700.0f, dz = 13.3f;
    const double u = 0x1p-24, wov = double(ws) / vref, pw = wov * dz;
    ASSERT_GE(g.propagating_share(ws, vref), 0.5);
    ASSERT_LT(g.propagating_share(ws, vref), 1.0);
    field in = g.blank();
    std::mt19937 gen(4);
    dottest::randomize(in, gen);
    for (bool adj : {false, true})
        for (int opsign : {1, -1}) {
            SCOPED_TRACE(std::to_string(adj) + " " + std::to_string(opsign));
            const int psign = adj ? -opsign : opsign;
            g.load(in);
            kro_extrpl_mod::phase_shift(adj, g.slice, g.kx2, g.ky2, vref, ws, dz, g.nx, g.ny, opsign);
            for (int iy = 1; iy <= g.ny; ++iy)
                for (int ix = 1; ix <= g.nx; ++ix) {
                    const double kz2 = 1.0 - (double(g.kx2(ix)) + double(g.ky2(iy))) / (wov * wov);
                    const double s = std::sqrt(std::abs(kz2));
                    const cd factor = kz2 >= 0.0 ? std::polar(1.0, psign * pw * s) : cd(std::exp(-pw * s));
                    const double ds = (s > 0.0 ? std::min(3.0 * u / s, std::sqrt(6.0 * u)) : std::sqrt(6.0 * u)) + u * s;
                    const double tol = std::abs(cd(in(ix, iy))) * (pw * (3.0 * u * s + ds) + 8.0 * u);
                    EXPECT_LE(std::abs(cd(g.slice(ix, iy)) - factor * cd(in(ix, iy))), tol) << ix << "," << iy;
                }
            g.load(in);
            kro_extrpl_mod::ssf_correct(adj, g.slice, v, vref, ws, dz, g.nx, g.ny, opsign);
            for (int iy = 1; iy <= g.ny; ++iy)
                for (int ix = 1; ix <= g.nx; ++ix) {
                    const double vel = v(ix, iy), r = vref / vel;
                    const cd factor = std::polar(1.0, psign * double(ws) * dz * (1.0 / vel - 1.0 / vref));
                    const double tol = std::abs(cd(in(ix, iy))) * (pw * (u * r + 4.0 * u * std::abs(r - 1.0)) + 8.0 * u);
                    EXPECT_LE(std::abs(cd(g.slice(ix, iy)) - factor * cd(in(ix, iy))), tol) << ix << "," << iy;
                }
        }
}

TEST(SplitStepStep, CorrectionIsThePhaseOfTheSlownessDifference) {
    Grid g(3, 2);
    core::FArray<float, 2> v(3, 2);
    const std::vector<float> vel = {1500, 2000, 2500, 3000, 1800, 4000};
    for (int k = 0; k < 6; ++k) v[k] = vel[k];
    const float vref = 2000.0f, ws = 80.0f, dz = 20.0f;
    for (bool adj : {false, true}) {
        for (int k = 0; k < 6; ++k) g.slice.data()[k] = {1.0f, 0.5f};
        kro_extrpl_mod::ssf_correct(adj, g.slice, v, vref, ws, dz, 3, 2, 1);
        for (int k = 0; k < 6; ++k) {
            const double split = (adj ? -1.0 : 1.0) * ws * dz * (1.0 / vel[k] - 1.0 / vref);
            EXPECT_LT(std::abs(cd(g.slice.data()[k]) - std::polar(1.0, split) * cd(1.0, 0.5)), 2e-6) << k;
        }
    }
}

// Forward, then adjoint: every propagating plane wave comes back, every
// evanescent one is damped twice. The phase-shift forward with -opsign is its
// adjoint with opsign; the split-step forms differ (correction last vs first).
TEST(PhaseShiftStep, ForwardThenAdjointAndSignSymmetry) {
    Grid g(16, 8);
    const float vref = 1800.0f, ws = 120.0f, dz = 12.0f;
    const auto vmod = velocity(g.nx, g.ny, 1500.0f, 3000.0f);
    for (auto [mx, evan] : std::vector<std::pair<int, bool>>{{1, false}, {4, true}}) {
        const field in = plane_wave(g.nx, g.ny, mx, 0);
        g.load(in);
        kro_extrpl_mod::ssr_phs(false, g.slice, vmod, g.kx2, g.ky2, vref, ws, dz, g.nx, g.ny, 1, g.f, g.i);
        kro_extrpl_mod::ssr_phs(true, g.slice, vmod, g.kx2, g.ky2, vref, ws, dz, g.nx, g.ny, 1, g.f, g.i);
        const double wov = double(ws) / vref, k = kTwoPi * mx / (g.nx * g.dx);
        const double want = evan ? std::exp(-2.0 * dz * std::sqrt(k * k - wov * wov)) : 1.0;
        ASSERT_EQ(evan, k > wov);
        for (std::size_t q = 0; q < in.size(); ++q) EXPECT_LT(std::abs(cd(g.slice.data()[q]) - want * cd(in[q])), 2e-6);
    }
    const field in = plane_wave(g.nx, g.ny, 1, 2);
    field a = in;
    for (int i = 0; i < 37; ++i) a[i * 3] += cmplx(0.3f * i, -0.1f);
    auto run = [&](decltype(kro_extrpl_mod::ssr_phs) op, bool adj, int opsign) {
        g.load(a);
        op(adj, g.slice, vmod, g.kx2, g.ky2, vref, ws, dz, g.nx, g.ny, opsign, g.f, g.i);
        field out = g.blank();
        g.store(out, false);
        return out;
    };
    EXPECT_LT(dottest::max_abs_diff(run(kro_extrpl_mod::ssr_phs, false, -1), run(kro_extrpl_mod::ssr_phs, true, 1)),
              1e-5);
    EXPECT_GT(dottest::max_abs_diff(run(kro_extrpl_mod::ssr_ssf, false, -1), run(kro_extrpl_mod::ssr_ssf, true, 1)),
              1e-2);
}

// Inputs the steps cannot use stop the run with a message instead of
// filling the slice with infinities.
TEST(PhaseShiftStep, RefusesUnusableInputs) {
    struct Bad {
        std::string name;
        float ws, vref, v00;
        bool other_plan, short_map;
        std::string err;
    };
    const std::vector<Bad> cases = {
        {"zero frequency", 0.0f, 2000.0f, 2000.0f, false, false,
         " ERROR: ssr_ssf: the angular frequency ws must be positive\n"},
        {"negative reference", 50.0f, -2000.0f, 2000.0f, false, false,
         " ERROR: ssr_ssf: the reference velocity must be positive\n"},
        {"zero velocity", 50.0f, 2000.0f, 0.0f, false, false, " ERROR: ssr_ssf: velocities must be positive\n"},
        {"plan of another slice", 50.0f, 2000.0f, 2000.0f, true, false,
         " ERROR: ssr_ssf: the plan pair was not made on this slice\n"},
        {"short map", 50.0f, 2000.0f, 2000.0f, false, true, " ERROR: ssr_ssf: wavenumber maps shorter than nx or ny\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = testsupport::run_child([&c] {
            Grid g(4, 4), h(4, 4);
            auto v = velocity(4, 4, 2000.0f, 2000.0f);
            v(1, 1) = c.v00;
            if (c.short_map) g.ky2.resize(3);
            const auto& s = c.other_plan ? h.slice : g.slice;
            kro_extrpl_mod::ssr_ssf(false, s, v, g.kx2, g.ky2, c.vref, c.ws, 10.0f, 4, 4, 1, g.f, g.i);
            return 0;
        });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, c.err);
    }
}

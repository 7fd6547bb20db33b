/*
 * Checks two slice operators against known factors: a surface condition that multiplies each
 * wavenumber by an imaginary number, and lateral tapers that multiply samples near the edges by
 * real weights. The surface tests keep the squared wavenumbers, the slice and its plan pair
 * together in one Grid, because the operator accepts only plans made on its own slice. The taper
 * tests work through module state: an init call sets the weights that later oper calls apply, and
 * a clos call switches them off. Refusals end the process, so they run in a child.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "child.h"
#include "dot_product.h"
#include "extrap_fixture.h"
#include "kro_sbcond_mod.h"
#include "kro_tapers_mod.h"

using namespace extrap_test;

namespace {

// Runs the surface condition on a slice given in the wavenumber domain and
// returns the result in the wavenumber domain.
field sbcond_in_k(Grid& g, const field& spec, float vsfc, float ws) {
    // The operator takes and returns a slice in space, so the spectrum goes through g.i before it
    // and through g.f after it. Comparing the result with factor times input works only if the
    // scales of all the transforms on the way cancel.
    g.load(spec);
    base_fftwv3_mod::sfftw_dft_2dx_oper(g.i);
    kro_sbcond_mod::kro_sbcond(g.slice, g.kx2, g.ky2, vsfc, ws, g.nx, g.ny, g.f, g.i);
    base_fftwv3_mod::sfftw_dft_2dx_oper(g.f);
    field out = g.blank();
    g.store(out, false);
    return out;
}

}  // namespace

// i/(2 kz) up to 85 degrees, zero beyond: at zero wavenumber i/2, at kz2 equal
// to cos(85 deg)^2 about 5.737 i, just below it 0, evanescent 0.
TEST(SurfaceCondition, FactorAndCutOffAt85Degrees) {
    Grid g(5, 2);
    const float c85 = std::cos(1.4835298f);
    const float kz2_max = c85 * c85;
    EXPECT_NEAR(kz2_max, 0.0075961, 1e-6);
    // wov = 1. Row 2: 1 - ky2 = 1/64 exactly, so column 4 lands on kz2_max.
    const float ky = 1.0f - 0.015625f;
    // First guess for a kx2 of about 0.00803 that puts kz2 on the cut-off. Rounding may leave it a
    // few floats off, so the two loops move it one float at a time: down while kz2 is too small,
    // up while it is too large.
    float at = 0.015625f - kz2_max;
    while ((1.0f - ky) - at < kz2_max) at = std::nextafter(at, 0.0f);
    while ((1.0f - ky) - at > kz2_max) at = std::nextafter(at, 1.0f);
    ASSERT_EQ((1.0f - ky) - at, kz2_max);
    // The last value is the next float above at, so in row 2 its kz2 falls just under the cut-off
    // and the factor drops from about 5.737 to 0. That pins the comparison as inclusive.
    const std::vector<float> kx2 = {0.0f, 0.75f, 1.5f, at, std::nextafter(at, 1.0f)};
    for (int k = 0; k < 5; ++k) g.kx2[k] = kx2[k];
    g.ky2(1) = 0.0f;
    g.ky2(2) = ky;
    field spec = g.blank();
    // Each point gets its own value, so a factor applied to the wrong column or row shows up.
    for (std::size_t k = 0; k < spec.size(); ++k) spec[k] = {0.5f + k, -0.25f * k};
    const auto out = sbcond_in_k(g, spec, 1800.0f, 1800.0f);
    const double at85 = 0.5 / std::sqrt(double(kz2_max));
    EXPECT_NEAR(at85, 5.737, 1e-3);
    // Columns run fastest. Row 1 has kz2 = 1 - kx2: 1 gives 0.5, 0.25 gives 0.5 / 0.5 = 1, and
    // -0.5 is evanescent. Row 2 starts from kz2 = 1/64, so kz = 1/8 and the factor is 4.
    const std::vector<double> factor = {
        0.5, 1.0,  0.0, 0.5 / std::sqrt(1.0 - double(at)), 0.5 / std::sqrt(1.0 - double(kx2[4])), 4.0, 0.0,
        0.0, at85, 0.0};
    for (std::size_t k = 0; k < spec.size(); ++k) {
        const std::complex<double> want = std::complex<double>(0.0, factor[k]) * std::complex<double>(spec[k]);
        // The bound grows with the expected size but keeps an absolute part, since several
        // expected values are exactly 0.
        EXPECT_LT(std::abs(std::complex<double>(out[k]) - want), 1e-5 * (1.0 + std::abs(want))) << k;
    }
}

// On a one-sample slice the transforms are the identity: the factor itself,
// bit for bit in single precision, (re, im) -> (-0.5 im / kz, 0.5 re / kz).
TEST(SurfaceCondition, FactorInSinglePrecision) {
    Grid g(1, 1);
    const float vsfc = 1500.0f, ws = 97.3f;
    const float wov = ws / vsfc;
    const float c85 = std::cos(1.4835298f);
    const cmplx in(0.37f, -1.13f);
    // Shares of wov squared taken by kx2 and ky2. The last pair leaves kz2 near 0.01, close above
    // the cut-off of about 0.0076, where the factor is nearly at its largest.
    const std::vector<std::pair<float, float>> fractions = {{0.0f, 0.0f}, {0.3f, 0.11f}, {0.77f, 0.2f}, {0.9f, 0.09f}};
    for (auto [fx, fy] : fractions) {
        SCOPED_TRACE(std::to_string(fx) + " " + std::to_string(fy));
        g.kx2(1) = fx * wov * wov;
        g.ky2(1) = fy * wov * wov;
        // The y term is subtracted before the x term; the other order can round differently, and
        // the comparison below allows no tolerance.
        const float kz2 = 1.0f - g.ky2(1) / (wov * wov) - g.kx2(1) / (wov * wov);
        g.slice(1, 1) = in;
        kro_sbcond_mod::kro_sbcond(g.slice, g.kx2, g.ky2, vsfc, ws, 1, 1, g.f, g.i);
        if (kz2 >= c85 * c85) {
            const float kz = std::sqrt(kz2);
            EXPECT_EQ(g.slice(1, 1), cmplx(-0.5f * in.imag() / kz, 0.5f * in.real() / kz));
        } else {
            EXPECT_EQ(g.slice(1, 1), cmplx(0.0f, 0.0f));
        }
    }
}

// The factor is imaginary: the operator is the negative of its adjoint.
TEST(SurfaceCondition, IsAntiSelfAdjoint) {
    Grid g(12, 10);
    std::mt19937 gen(5);
    field a = g.blank(), b = g.blank();
    dottest::randomize(a, gen);
    dottest::randomize(b, gen);
    auto apply = [&](const field& x) {
        g.load(x);
        kro_sbcond_mod::kro_sbcond(g.slice, g.kx2, g.ky2, 1500.0f, 100.0f, g.nx, g.ny, g.f, g.i);
        field y = g.blank();
        g.store(y, false);
        return y;
    };
    // For an operator equal to minus its adjoint, <Aa, b> = -<a, Ab>, so the two products have to
    // cancel. ls sets the scale for what counts as cancelled.
    const auto [l, ls] = dottest::dot(apply(a), b);
    const auto [r, rs] = dottest::dot(a, apply(b));
    EXPECT_GT(ls, 0.0);
    EXPECT_LT(std::abs(l + r), 1e-5 * ls);
}

TEST(SurfaceCondition, RefusesZeroFrequencyAndForeignPlans) {
    const auto r = testsupport::run_child([] {
        Grid g(4, 4);
        kro_sbcond_mod::kro_sbcond(g.slice, g.kx2, g.ky2, 1500.0f, 0.0f, 4, 4, g.f, g.i);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " ERROR: kro_sbcond: the angular frequency ws must be positive\n");
    const auto q = testsupport::run_child([] {
        // Both grids have the same shape, so what is refused is a plan pair bound to another
        // slice, not one of the wrong size.
        Grid g(4, 4), h(4, 4);
        kro_sbcond_mod::kro_sbcond(g.slice, g.kx2, g.ky2, 1500.0f, 10.0f, 4, 4, h.f, h.i);
        return 0;
    });
    EXPECT_EQ(q.status, 3);
    EXPECT_EQ(q.err, " ERROR: kro_sbcond: the plan pair was not made on this slice\n");
}

namespace {

// One taper set-up and the net factors it should give. Where the near and far tapers overlap, fx
// and fy already hold the product of both weights.
struct TaperCase {
    std::string name;
    int nx, ny, ntpx, ntpy;
    std::vector<float> fx, fy;  // expected factor per column and per row
};

}  // namespace

TEST(LateralTapers, ScaleFactorsPerColumnAndRow) {
    // Weight i of a taper of n is 0.54 - 0.46 cos(pi (i-1)/(n-1)): 0.08, 0.54, 1 for three and
    // 0.08, 0.31, 0.77, 1 for four. In the last case column 1 of 2 gets weight 1 from the near
    // side and weight 2 from the far side, hence 0.08 * h5.
    const float h5 = 0.54f - 0.46f * std::cos(3.1415927f / 4.0f);  // second of five
    const std::vector<TaperCase> cases = {
        {"defaults leave the slice", 5, 4, 1, 1, {1, 1, 1, 1, 1}, {1, 1, 1, 1}},
        {"three columns, two rows", 7, 5, 3, 2, {0.08f, 0.54f, 1, 1, 1, 0.54f, 0.08f}, {0.08f, 1, 1, 1, 0.08f}},
        {"no taper", 4, 3, 0, -2, {1, 1, 1, 1}, {1, 1, 1}},
        {"overlapping x tapers", 4, 2, 3, 0, {0.08f, 0.54f, 0.54f, 0.08f}, {1, 1}},
        // a taper longer than the slice is cut to it
        {"taper longer than the slice",
         2,
         3,
         5,
         4,
         {0.08f * h5, 0.08f * h5},
         {0.08f * 0.77f, 0.31f * 0.31f, 0.08f * 0.77f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A negative taper length means no taper, but it cannot be an array size, so the arrays
        // are cut to zero length.
        core::FArray<float, 1> tapx(std::max(c.ntpx, 0)), tapy(std::max(c.ntpy, 0));
        EXPECT_EQ(kro_tapers_mod::kro_tapers_init(tapx, tapy, c.ntpx, c.ntpy), 0);
        Grid g(c.nx, c.ny);
        // The real part carries the column and the imaginary part the row, with opposite signs, so
        // a swapped index or a lost sign is seen.
        for (int iy = 1; iy <= c.ny; ++iy)
            for (int ix = 1; ix <= c.nx; ++ix) g.slice(ix, iy) = {float(ix), -float(iy)};
        EXPECT_EQ(kro_tapers_mod::kro_tapers_oper(g.slice, c.nx, c.ny), 0);
        for (int iy = 1; iy <= c.ny; ++iy)
            for (int ix = 1; ix <= c.nx; ++ix) {
                const float f = c.fx[ix - 1] * c.fy[iy - 1];
                EXPECT_NEAR(g.slice(ix, iy).real(), ix * f, 2e-6f * ix) << ix << "," << iy;
                EXPECT_NEAR(g.slice(ix, iy).imag(), -iy * f, 2e-6f * iy) << ix << "," << iy;
            }
    }
    // the corner of two tapers of two or more
    core::FArray<float, 1> tapx(2), tapy(3);
    // A second init without a clos replaces the tapers left by the last case above.
    kro_tapers_mod::kro_tapers_init(tapx, tapy, 2, 3);
    EXPECT_FLOAT_EQ(tapx(1), 0.08f);
    EXPECT_FLOAT_EQ(tapy(2), 0.54f);
    Grid g(5, 5);
    for (auto& s : g.slice) s = {1.0f, 1.0f};
    kro_tapers_mod::kro_tapers_oper(g.slice, 5, 5);
    for (auto [ix, iy] : std::vector<std::pair<int, int>>{{1, 1}, {5, 1}, {1, 5}, {5, 5}})
        EXPECT_NEAR(g.slice(ix, iy).real(), 0.0064f, 1e-8f);
    kro_tapers_mod::kro_tapers_clos();
    for (auto& s : g.slice) s = {1.0f, 1.0f};
    kro_tapers_mod::kro_tapers_oper(g.slice, 5, 5);  // closed: nothing applied
    for (auto s : g.slice) EXPECT_EQ(s, cmplx(1.0f, 1.0f));
}

// Overlapping tapers, bit for bit: each sample is scaled by its near x factor,
// its far x factor, its near y factor and its far y factor, in this order.
TEST(LateralTapers, FactorsAppliedInOrder) {
    // Each taper is one sample shorter than its side, so columns 2 to 5 and rows 2 to 6 lie under
    // both the near and the far taper. There the order of the products can change the last bit.
    const int nx = 6, ny = 7, ntpx = 5, ntpy = 6;
    core::FArray<float, 1> tapx(ntpx), tapy(ntpy);
    kro_tapers_mod::kro_tapers_init(tapx, tapy, ntpx, ntpy);
    Grid g(nx, ny);
    field in = g.blank();
    std::mt19937 gen(9);
    dottest::randomize(in, gen);
    g.load(in);
    kro_tapers_mod::kro_tapers_oper(g.slice, nx, ny);
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix) {
            cmplx w = in(ix, iy);
            auto scale = [&w](float f) { w = cmplx(w.real() * f, w.imag() * f); };
            if (ix <= ntpx) scale(tapx(ix));
            // The far taper is the near one mirrored: column 6 takes tapx(1) and column 2 takes
            // tapx(5).
            if (ix > nx - ntpx) scale(tapx(nx + 1 - ix));
            if (iy <= ntpy) scale(tapy(iy));
            if (iy > ny - ntpy) scale(tapy(ny + 1 - iy));
            EXPECT_EQ(g.slice(ix, iy), w) << ix << "," << iy;
        }
    // The tapers outlive this test in the module, so they are closed before another test runs.
    kro_tapers_mod::kro_tapers_clos();
}

TEST(LateralTapers, Adjoint) {
    core::FArray<float, 1> tapx(3), tapy(4);
    kro_tapers_mod::kro_tapers_init(tapx, tapy, 3, 4);
    Grid g(9, 8);
    // Real weights on single samples make the operator its own adjoint, so the callback ignores
    // the direction flag and does the same work both ways.
    dottest::expect_adjoint(g.pair([&](bool) { kro_tapers_mod::kro_tapers_oper(g.slice, g.nx, g.ny); }), g.blank(),
                            g.blank());
    kro_tapers_mod::kro_tapers_clos();
}

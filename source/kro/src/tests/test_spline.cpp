/*
 * Checks a cubic B-spline kernel and the 1-D, 2-D and 3-D operators that map knot coefficients to
 * data samples and back. An init call stores the data axes and then the knot axes, each as count,
 * spacing and origin, in module state; the oper calls read them from there, so every test calls
 * init before oper. The kernel is tested first by value and by bit pattern, then the operators by
 * their weights and by dot products. Refusals end the process and are therefore run in a child.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_spline_mod.h"
#include "child.h"
#include "dot_product.h"
#include "farray.h"

using namespace base_spline_mod;
using core::FArray;

TEST(Spline, KernelBranches) {
    for (float dx : {1.0f, 2.5f}) {
        SCOPED_TRACE("dx = " + std::to_string(dx));
        EXPECT_EQ(spline(-2.0f * dx - 0.01f, dx), 0.0f);
        EXPECT_EQ(spline(-2.0f * dx, dx), 0.0f);
        EXPECT_EQ(spline(2.0f * dx, dx), 0.0f);
        EXPECT_EQ(spline(3.0f * dx, dx), 0.0f);
        // The peak is 2/3 and one spacing away the value is 1/6, both divided by the spacing: for
        // dx = 2.5 about 0.2667 and 0.0667.
        EXPECT_NEAR(spline(0.0f, dx), 0.6666667f / dx, 1e-6);
        EXPECT_NEAR(spline(dx, dx), 1.0f / 6.0f / dx, 1e-6);
        EXPECT_NEAR(spline(-dx, dx), 1.0f / 6.0f / dx, 1e-6);
        for (float u : {0.1f, 0.5f, 0.9f, 1.3f, 1.8f}) {
            EXPECT_NEAR(spline(-u * dx, dx), spline(u * dx, dx), 1e-6);
            // The sum below takes the knots at u - 2 to u + 1, which are all those in reach only
            // while u is below 1. At u = 1.3 the knot at u - 3 would be missing.
            if (u >= 1.0f) continue;
            // The four knots that reach a point add up to 1/dx.
            const float s = spline((u - 2.0f) * dx, dx) + spline((u - 1.0f) * dx, dx) + spline(u * dx, dx) +
                            spline((u + 1.0f) * dx, dx);
            EXPECT_NEAR(s, 1.0f / dx, 1e-6);
        }
    }
}

// The kernel's branches in single precision, in the written order of their
// products and quotients; other groupings ((x/dx)**3, 6*dx**3 in one
// divisor) differ in the last bit at many of these points.
TEST(Spline, KernelEvaluationOrderBitForBit) {
    // Reference formula for the comparison without tolerance. Regrouping a product or quotient
    // here changes the rounding, so keep the expressions as they are written.
    auto want = [](float x, float dx) {
        float s = 0.0f;
        if (x < -2.0f * dx) {
            s = 0.0f;
        } else if (x < -dx) {
            // Divides by 6 and then by the cubed spacing, which is two roundings; a single divisor
            // would round once.
            s = (x + 2.0f * dx) * (x + 2.0f * dx) * (x + 2.0f * dx) / 6.0f / (dx * dx * dx);
        } else if (x < 0.0f) {
            s = 0.5f * ((-x) * (-x) * (-x)) / (dx * dx * dx) + 0.6666667f - x * x / (dx * dx);
        } else if (x < dx) {
            s = 0.5f * (x * x * x) / (dx * dx * dx) + 0.6666667f - x * x / (dx * dx);
        } else if (x <= 2.0f * dx) {
            // The closed end makes x = 2 dx give an exact 0, and beyond it s keeps its starting 0.
            s = (2.0f * dx - x) * (2.0f * dx - x) * (2.0f * dx - x) / 6.0f / (dx * dx * dx);
        }
        return s / dx;
    };
    for (float dx : {0.7f, 1.3f, 2.5f}) {
        for (int k = -50; k <= 50; ++k) {
            // Steps of a twentieth of the spacing cover -2.5 dx to 2.5 dx and so reach each
            // branch. The shift of 0.013 keeps the points off the branch limits.
            const float x = static_cast<float>(k) * 0.05f * dx + 0.013f;
            EXPECT_EQ(spline(x, dx), want(x, dx)) << "x = " << x << ", dx = " << dx;
        }
    }
}

namespace {

// Weights (times d) that data sample i gives to knots 1..n: the adjoint of a
// unit sample.
std::vector<float> weights_of_sample(int i, int nd, float od, float dd, int nk, float ok, float dk) {
    // The init takes count, spacing, origin, while this function's own arguments come as count,
    // origin, spacing.
    base_spln1d_init({nd, dd, od}, {nk, dk, ok});
    FArray<float, 1> modl(nk), data(nd);
    data(i) = 1.0f;
    // The adjoint of a unit sample is that sample's row of the forward operator, so one call
    // yields its weights for all the knots.
    base_spln1d_oper(true, false, modl, data);
    std::vector<float> w;
    // Multiplying by the knot spacing removes the kernel's 1/dk, so the expected weights do not
    // depend on it.
    for (int j = 1; j <= nk; ++j) w.push_back(modl(j) * dk);
    return w;
}

}  // namespace

TEST(Spline, WeightsOnAndBetweenKnotsAndAtTheEnds) {
    struct Case {
        const char* what;
        // Counted from 1, so sample i lies at i - 6: sample 10 is at 4, which is knot 3.
        int sample;
        std::vector<float> want;  // times the knot spacing, knots 1..6
    };
    // Knots at 0, 2, ..., 10; samples at -5, -4, ..., 14.
    const std::vector<Case> cases = {
        {"on knot 3", 10, {0, 1.0f / 6, 0.6666667f, 1.0f / 6, 0, 0}},
        {"midway between knots 3 and 4", 11, {0, 0.0208333f, 0.4791667f, 0.4791667f, 0.0208333f, 0}},
        {"on the first knot", 6, {0.6666667f, 1.0f / 6, 0, 0, 0, 0}},
        {"half a spacing before the first knot", 5, {0.4791667f, 0.0208333f, 0, 0, 0, 0}},
        {"on the last knot", 16, {0, 0, 0, 0, 1.0f / 6, 0.6666667f}},
        {"two spacings before the first knot", 2, {0, 0, 0, 0, 0, 0}},
        {"beyond two spacings", 1, {0, 0, 0, 0, 0, 0}},
        {"two spacings after the last knot", 20, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Weights of knots that do not exist are dropped, not moved to the end knots: on the first
        // knot 2/3 + 1/6 remain, in sum 5/6. Midway between two knots the near pair gets 0.5 *
        // 0.125 + 0.6667 - 0.25 = 0.4792 each and the far pair 0.125 / 6 = 0.0208 each.
        const auto w = weights_of_sample(c.sample, 20, -5.0f, 1.0f, 6, 0.0f, 2.0f);
        for (int j = 0; j < 6; ++j) EXPECT_NEAR(w[j], c.want[j], 1e-6) << "knot " << j + 1;
    }
}

TEST(Spline, InteriorWeightsSumToOneOverTheCellSize) {
    base_spln2d_init({13, 0.5f, 1.0f}, {9, 0.25f, 1.0f}, {5, 1.5f, -1.0f}, {6, 0.75f, 0.0f});
    FArray<float, 2> modl(5, 6), data(13, 9);
    // With every coefficient 1, a data sample is simply the sum of its weights.
    modl.fill(1.0f);
    base_spln2d_oper(false, false, modl, data);
    // Samples whose four x knots and four y knots all exist.
    for (int iy = 1; iy <= 9; ++iy) {
        const float y = 1.0f + (iy - 1) * 0.25f;
        // The y knots lie at 0, 0.75, ..., 3.75. From 0.75 up to 3 there are two knots on either
        // side; outside that range one is missing and the sum falls short.
        if (y < 0.75f || y >= 3.0f) continue;
        for (int ix = 1; ix <= 13; ++ix) {
            const float x = 1.0f + (ix - 1) * 0.5f;
            // The x knots lie at -1, 0.5, 2, 3.5 and 5, so the samples kept here are reached by
            // the first four.
            if (x < 0.5f || x >= 2.0f) continue;
            EXPECT_NEAR(data(ix, iy), 1.0f / (1.5f * 0.75f), 1e-5) << ix << "," << iy;
        }
    }
}

// Dot-product tests with data axes that overhang the knots at both ends and
// knots that no sample reaches.
TEST(Spline, AdjointPairs) {
    {
        SCOPED_TRACE("1-D");
        base_spln1d_init({23, 0.7f, -3.1f}, {12, 1.3f, -2.0f});
        dottest::expect_adjoint(
            [](bool adj, bool add, FArray<float, 1>& m, FArray<float, 1>& d) { base_spln1d_oper(adj, add, m, d); },
            FArray<float, 1>(12), FArray<float, 1>(23));
    }
    {
        SCOPED_TRACE("2-D");
        base_spln2d_init({11, 0.4f, 0.1f}, {7, 1.1f, -2.0f}, {6, 0.9f, -0.5f}, {5, 1.7f, -1.0f});
        dottest::expect_adjoint(
            [](bool adj, bool add, FArray<float, 2>& m, FArray<float, 2>& d) { base_spln2d_oper(adj, add, m, d); },
            FArray<float, 2>(6, 5), FArray<float, 2>(11, 7));
    }
    {
        SCOPED_TRACE("3-D");
        // The last z knot is at -2 + 8 * 0.9 = 5.2 and the last z sample at 2.6. That is more than
        // two spacings of 0.9, so no sample reaches this knot and its adjoint value has to be 0.
        base_spln3d_init({7, 0.5f, 0.0f}, {5, 0.8f, 0.3f}, {6, 0.6f, -0.4f}, {5, 1.0f, -0.7f}, {4, 1.2f, 0.0f},
                         {9, 0.9f, -2.0f});
        dottest::expect_adjoint(
            [](bool adj, bool add, FArray<float, 3>& m, FArray<float, 3>& d) { base_spln3d_oper(adj, add, m, d); },
            FArray<float, 3>(5, 4, 9), FArray<float, 3>(7, 5, 6));
    }
}

TEST(Spline, InitsSetOnlyTheirAxes) {
    base_spln3d_init({2, 1, 0}, {3, 1, 0}, {4, 1, 0}, {5, 1, 0}, {6, 1, 0}, {7, 1, 0});
    // The 1-D init replaces the x axes only; y and z keep what the 3-D init stored, so a later 3-D
    // call would see mixed axes.
    base_spln1d_init({8, 2, 0}, {9, 2, 0});
    EXPECT_EQ(current().axd.n, 8);
    EXPECT_EQ(current().axk.n, 9);
    EXPECT_EQ(current().ayd.n, 3);
    EXPECT_EQ(current().azd.n, 4);
    EXPECT_EQ(current().ayk.n, 6);
    EXPECT_EQ(current().azk.n, 7);
    base_spln1d_clos();
    // Closing does not clear the stored axes.
    EXPECT_EQ(current().axk.n, 9);
}

TEST(Spline, RefusesNonPositiveKnotSpacingAndMismatchedArrays) {
    for (float d : {0.0f, -1.0f}) {
        auto r = testsupport::run_child([d] {
            // Only the y knots are at fault, so the check has to look past a valid x axis.
            base_spln2d_init({4, 1, 0}, {4, 1, 0}, {3, 1, 0}, {3, d, 0});
            return 0;
        });
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, " ERROR: knot spacing d must be positive\n");
    }
    auto r = testsupport::run_child([] {
        base_spln1d_init({4, 1, 0}, {3, 1, 0});
        // The data axis has 4 samples but the array has 5; a longer array is refused too, not just
        // a short one.
        FArray<float, 1> modl(3), data(5);
        base_spln1d_oper(false, false, modl, data);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " base_spln1d_oper: data does not match the axes\n");
}

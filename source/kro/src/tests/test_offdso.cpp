#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "child.h"
#include "dot_product.h"
#include "kro_offdso_mod.h"

using base_struct_mod::axis;
using kro_offdso_mod::kro_offdso_oper;

namespace {

axis ax1(int n, float d, float o) {
    axis a;
    a.n = n;
    a.d = d;
    a.o = o;
    return a;
}

// A slice whose lateral samples are 1, 2, 3, ... in every offset plane, so
// that sample (ihx, ihy, ix, iy) ends as (its lateral number) * weight.
core::FArray<float, 4> lateral_ramp(int nhx, int nhy, int nx, int ny) {
    core::FArray<float, 4> a(nhx, nhy, nx, ny);
    for (int iy = 1; iy <= ny; ++iy)
        for (int ix = 1; ix <= nx; ++ix)
            for (int ihy = 1; ihy <= nhy; ++ihy)
                for (int ihx = 1; ihx <= nhx; ++ihx) a(ihx, ihy, ix, iy) = float(ix + nx * (iy - 1));
    return a;
}

// Every lateral sample of plane (ihx, ihy) holds its lateral number times w.
void expect_plane(const core::FArray<float, 4>& a, int ihx, int ihy, double w, double tol) {
    for (int iy = 1; iy <= a.extent(3); ++iy)
        for (int ix = 1; ix <= a.extent(2); ++ix) {
            const double lat = ix + a.extent(2) * (iy - 1);
            EXPECT_NEAR(a(ihx, ihy, ix, iy), lat * w, tol * lat) << "plane " << ihx << "," << ihy << " at " << ix << "," << iy;
        }
}

}  // namespace

// Weights of one hx axis from -10 to 10 (one hy sample at 0), by kind and
// cut-off: the ramp divides by hmax = 10 whatever the cut-off, the taper
// reaches 1 - 1e-6 at the largest offset.
TEST(OffsetWeights, TableOnASymmetricAxis) {
    struct Case {
        int typ;
        float hcut;
        double (*w)(double);
    } cases[] = {
        {1, 0.0f, [](double h) { return std::fabs(h) / 10.0; }},
        {1, 2.0f, [](double h) { return std::max(std::fabs(h) - 2.0, 0.0) / 10.0; }},
        {2, 0.0f, [](double h) { return 1.0 - std::exp(-std::log(1e6) * h * h / 100.0); }},
        {2, 2.0f, [](double h) {
             return std::fabs(h) <= 2.0 ? 0.0 : 1.0 - std::exp(-std::log(1e6) * (std::fabs(h) - 2) * (std::fabs(h) - 2) / 64.0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "dsotyp " << c.typ << " hcut " << c.hcut);
        auto a = lateral_ramp(21, 1, 3, 2);
        EXPECT_EQ(kro_offdso_oper(a, ax1(21, 1.0f, -10.0f), ax1(1, 1.0f, 0.0f), c.hcut, c.typ), 0);
        for (int ihx = 1; ihx <= 21; ++ihx) expect_plane(a, ihx, 1, c.w(ihx - 11.0), 2e-7);
    }
    // The corner values stated exactly: zero offset 0, +-10 unchanged by the
    // plain ramp, 0.8 with a cut-off of 2, 0.999999 by the taper.
    auto a = lateral_ramp(21, 1, 1, 1);
    kro_offdso_oper(a, ax1(21, 1.0f, -10.0f), ax1(1, 1.0f, 0.0f), 0.0f, 1);
    EXPECT_EQ(a(11, 1, 1, 1), 0.0f);
    EXPECT_EQ(a(1, 1, 1, 1), 1.0f);
    EXPECT_EQ(a(21, 1, 1, 1), 1.0f);
    a = lateral_ramp(21, 1, 1, 1);
    kro_offdso_oper(a, ax1(21, 1.0f, -10.0f), ax1(1, 1.0f, 0.0f), 2.0f, 1);
    EXPECT_FLOAT_EQ(a(1, 1, 1, 1), 0.8f);
    EXPECT_EQ(a(9, 1, 1, 1), 0.0f);  // |hx| = 2: at the cut-off
    a = lateral_ramp(21, 1, 1, 1);
    kro_offdso_oper(a, ax1(21, 1.0f, -10.0f), ax1(1, 1.0f, 0.0f), 0.0f, 2);
    EXPECT_NEAR(a(21, 1, 1, 1), 0.999999, 2e-7);
    EXPECT_EQ(a(11, 1, 1, 1), 0.0f);
}

// Offsets in both directions: hx (-3, 0, 3), hy (0, 4) give hmax = 5 and
// lengths (3, 0, 3 / 5, 4, 5). A one-sample axis counts with |o|, and so
// does an axis whose first end is the larger one.
TEST(OffsetWeights, TwoOffsetAxes) {
    auto a = lateral_ramp(3, 2, 2, 2);
    kro_offdso_oper(a, ax1(3, 3.0f, -3.0f), ax1(2, 4.0f, 0.0f), 0.0f, 1);
    const double ramp[2][3] = {{0.6, 0.0, 0.6}, {1.0, 0.8, 1.0}};
    for (int ihy = 1; ihy <= 2; ++ihy)
        for (int ihx = 1; ihx <= 3; ++ihx) expect_plane(a, ihx, ihy, ramp[ihy - 1][ihx - 1], 1e-7);

    // Taper with the cut-off at 4: lengths 3 and 0 below, 4 at the cut-off,
    // 5 = hmax at 1 - 1e-6.
    a = lateral_ramp(3, 2, 2, 2);
    kro_offdso_oper(a, ax1(3, 3.0f, -3.0f), ax1(2, 4.0f, 0.0f), 4.0f, 2);
    const double taper[2][3] = {{0.0, 0.0, 0.0}, {0.999999, 0.0, 0.999999}};
    for (int ihy = 1; ihy <= 2; ++ihy)
        for (int ihx = 1; ihx <= 3; ++ihx) expect_plane(a, ihx, ihy, taper[ihy - 1][ihx - 1], 2e-7);

    // hx one sample at -3: hmax = 5 again; lengths 3 and 5.
    a = lateral_ramp(1, 2, 2, 1);
    kro_offdso_oper(a, ax1(1, 7.0f, -3.0f), ax1(2, 4.0f, 0.0f), 0.0f, 1);
    expect_plane(a, 1, 1, 0.6, 1e-7);
    expect_plane(a, 1, 2, 1.0, 1e-7);

    // hx (-4, -2, 0, 2): hmax = 4 from the first end, not 2 from the last.
    a = lateral_ramp(4, 1, 2, 1);
    kro_offdso_oper(a, ax1(4, 2.0f, -4.0f), ax1(1, 1.0f, 0.0f), 0.0f, 1);
    const double lopsided[4] = {1.0, 0.5, 0.0, 0.5};
    for (int ihx = 1; ihx <= 4; ++ihx) expect_plane(a, ihx, 1, lopsided[ihx - 1], 1e-7);
}

// The loops run over the axes' counts: further planes of a larger array keep
// their values, whatever the array's lower bounds; empty axes weight nothing.
TEST(OffsetWeights, OnlyTheAxesPlanesAndEmptyAxes) {
    core::FArray<float, 4> a;
    a.reshape({core::Bounds{0, 3}, core::Bounds{-1, 1}, core::Bounds{1, 2}, core::Bounds{5, 5}});
    a.fill(2.0f);
    kro_offdso_oper(a, ax1(3, 1.0f, -1.0f), ax1(2, 1.0f, 0.0f), 0.0f, 1);
    const float hmax = std::sqrt(2.0f);
    for (int ihy = -1; ihy <= 1; ++ihy)
        for (int ihx = 0; ihx <= 3; ++ihx)
            for (int ix = 1; ix <= 2; ++ix) {
                float want = 2.0f;
                if (ihx <= 2 && ihy <= 0) {
                    const float hx = float(ihx - 1), hy = float(ihy + 1);
                    want = 2.0f * (std::sqrt(hx * hx + hy * hy) / hmax);
                }
                EXPECT_FLOAT_EQ(a(ihx, ihy, ix, 5), want) << ihx << "," << ihy;
            }
    for (auto [nx, ny] : {std::pair{0, 2}, std::pair{3, 0}, std::pair{-1, 1}}) {
        auto b = lateral_ramp(3, 2, 2, 2);
        const auto before = b;
        EXPECT_EQ(kro_offdso_oper(b, ax1(nx, 1.0f, -1.0f), ax1(ny, 1.0f, 0.0f), 0.0f, 2), 0);
        EXPECT_EQ(dottest::max_abs_diff(b, before), 0.0);
    }
}

// Degenerate axes give finite weights: no offset away from 0 (hmax = 0)
// weights everything by 0, and a taper whose cut-off is hmax leaves only
// zeros (the sample at the cut-off gets 0, not 0 times infinity).
TEST(OffsetWeights, DegenerateAxesStayFinite) {
    auto a = lateral_ramp(1, 1, 2, 1);
    kro_offdso_oper(a, ax1(1, 1.0f, 0.0f), ax1(1, 1.0f, 0.0f), -1.0f, 1);
    expect_plane(a, 1, 1, 0.0, 0.0);
    a = lateral_ramp(3, 1, 2, 1);
    kro_offdso_oper(a, ax1(3, 1.0f, -1.0f), ax1(1, 1.0f, 0.0f), 1.0f, 2);
    for (int ihx = 1; ihx <= 3; ++ihx) expect_plane(a, ihx, 1, 0.0, 0.0);
}

// The weighting is diagonal, so it is its own adjoint; applied twice it
// multiplies by the squared weight.
TEST(OffsetWeights, SelfAdjointAndSquaredWhenRepeated) {
    for (int typ : {1, 2}) {
        SCOPED_TRACE(typ);
        const axis hx = ax1(5, 0.5f, -1.0f), hy = ax1(3, 1.0f, -1.0f);
        auto op = [&](bool adj, bool add, core::FArray<float, 4>& m, core::FArray<float, 4>& d) {
            auto& in = adj ? d : m;
            auto& out = adj ? m : d;
            auto w = in;
            kro_offdso_oper(w, hx, hy, 0.3f, typ);
            for (std::size_t k = 0; k < out.size(); ++k) out[k] = (add ? out[k] : 0.0f) + w[k];
        };
        core::FArray<float, 4> shape(5, 3, 4, 2);
        dottest::expect_adjoint(op, shape, shape);

        auto once = lateral_ramp(5, 3, 4, 2), twice = once, ones = once;
        ones.fill(1.0f);
        kro_offdso_oper(once, hx, hy, 0.3f, typ);
        kro_offdso_oper(twice, hx, hy, 0.3f, typ);
        kro_offdso_oper(twice, hx, hy, 0.3f, typ);
        kro_offdso_oper(ones, hx, hy, 0.3f, typ);
        for (std::size_t k = 0; k < once.size(); ++k)
            EXPECT_FLOAT_EQ(twice[k], once[k] * ones[k]);
    }
}

// Kinds other than 1 and 2 stop the program before the slice is touched;
// so do offset axes longer than the slice.
TEST(OffsetWeights, RefusedKindsAndShapesStop) {
    for (int typ : {0, 3, -1}) {
        auto r = testsupport::run_child([&] {
            auto a = lateral_ramp(3, 1, 2, 2);
            kro_offdso_oper(a, ax1(3, 1.0f, -1.0f), ax1(1, 1.0f, 0.0f), 0.0f, typ);
            return 0;
        });
        EXPECT_EQ(r.status, 3) << typ;
        EXPECT_EQ(r.err, " dsotyp = [1]/2 \n");
        EXPECT_EQ(r.out, "");
    }
    auto r = testsupport::run_child([&] {
        auto a = lateral_ramp(3, 1, 2, 2);
        kro_offdso_oper(a, ax1(3, 1.0f, -1.0f), ax1(2, 1.0f, 0.0f), 0.0f, 1);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " ERROR: offset axes larger than the image slice: nhx, nhy = 3 2 slice: 3 1\n");
}

/*
 * Checks the Hessian kernels on slices small enough to work out by hand. kro_hescpt_init fills the
 * caller's tables with clamped source and receiver samples for each offset and image point and
 * keeps pointers to them; kro_souint_oper and kro_hesenc_oper then add one frequency to a Hessian
 * slice through those tables, and kro_hescpt_clos detaches them. The kernels therefore have to be
 * called between init and clos, with the tables alive throughout. The table tests compare with
 * hand values and with the imaging condition; most slice tests share a fixture that calls init and
 * clos.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "base_struct_mod.h"
#include "farray.h"
#include "kro_fixture.h"
#include "kro_hescpt_mod.h"
#include "kro_imgcon_mod.h"

using namespace kro_hescpt_mod;
using base_struct_mod::axis;
using base_struct_mod::out_grid;
using base_struct_mod::pro_grid;
using kro_test::itab;
using cslice = core::FArray<cmplx, 2>;
using hslice = core::FArray<float, 4>;

namespace {

using kro_test::Grids;
using kro_test::make_grids;

// Depth sample where the image window starts.
constexpr int kIz0 = 6;

using kro_test::Tables;

// The hand-worked slice: 5 by 3 grid at 10 m; x offsets -20, 0, 20 (-2, 0, 2
// samples) at image points 2 and 4, reaching past both edges; one zero y
// offset at image points 1 and 3.
//   source x:   ihx 1: 4, 5 (6 clamped)   ihx 2: 2, 4   ihx 3: 1 (0 clamped), 2
//   receiver x: ihx 1: 1 (0 clamped), 2   ihx 2: 2, 4   ihx 3: 4, 5 (6 clamped)
Grids hand_grids() { return make_grids(5, 3, 10.0f, 2, 1, 2, 2, 2, 2, axis{3, 20.0f, -20.0f}, axis{1, 10.0f, 0.0f}, kIz0); }

// S(x, 1) = (x, 0), S(x, 3) = (x, 1): |S|**2 = x**2 and x**2 + 1; row 2 is
// never an image row.
cslice hand_source() {
    cslice s(5, 3);
    for (int x = 1; x <= 5; ++x) {
        s(x, 1) = {float(x), 0.0f};
        // Reading this row by mistake would bring in |S|**2 = 5000, far above the 1 to 26 of the
        // image rows.
        s(x, 2) = {50.0f, 50.0f};
        s(x, 3) = {float(x), 1.0f};
    }
    return s;
}

// R(x, 1) = (x - 1, 1), R(x, 3) = (2, 0): |R|**2 = (x - 1)**2 + 1 and 4.
cslice hand_receiver() {
    cslice r(5, 3);
    for (int x = 1; x <= 5; ++x) {
        r(x, 1) = {float(x - 1), 1.0f};
        r(x, 2) = {-50.0f, 50.0f};
        r(x, 3) = {2.0f, 0.0f};
    }
    return r;
}

// Declaration order matters: t is built from g.og, so g has to come first. SetUp takes type 2
// because, of the types 0 to 3, only that one fills the receiver tables, which kro_hesenc_oper
// needs.
struct HescptSlice : testing::Test {
    Grids g = hand_grids();
    Tables t{g.og};
    cslice s = hand_source(), r = hand_receiver();
    hslice hess{3, 1, 2, 2};
    void SetUp() override { kro_hescpt_init(g.og, g.pg, t.mxs, t.mxr, t.mys, t.myr, 2); }
    void TearDown() override { kro_hescpt_clos(); }
    // expected[imy][ihx][imx]
    void expect_hess(const float (&expected)[2][3][2]) {
        // expected counts from 0 and hess from 1, and the offset index comes first in hess but
        // second in expected.
        for (int imy = 1; imy <= 2; ++imy)
            for (int imx = 1; imx <= 2; ++imx)
                for (int ihx = 1; ihx <= 3; ++ihx)
                    EXPECT_EQ(hess(ihx, 1, imx, imy), expected[imy - 1][ihx - 1][imx - 1])
                        << "ihx=" << ihx << " imx=" << imx << " imy=" << imy;
    }
};

}  // namespace

TEST(HescptTables, HandTableAndReceiverSideOnlyForTheEncodedType) {
    const Grids g = hand_grids();
    const int mxs[3][2] = {{4, 5}, {2, 4}, {1, 2}};  // [ihx][imx]
    const int mxr[3][2] = {{1, 2}, {2, 4}, {4, 5}};
    for (int hestyp : {0, 1, 2, 3}) {
        SCOPED_TRACE(hestyp);
        Tables t(g.og);
        // Marks entries the set-up does not write: for types other than 2 the receiver tables have
        // to come back still at -7.
        t.mxs.fill(-7);
        t.mxr.fill(-7);
        t.mys.fill(-7);
        t.myr.fill(-7);
        kro_hescpt_init(g.og, g.pg, t.mxs, t.mxr, t.mys, t.myr, hestyp);
        const bool rec = hestyp == 2;
        for (int ih = 1; ih <= 3; ++ih)
            for (int im = 1; im <= 2; ++im) {
                EXPECT_EQ(t.mxs(ih, im), mxs[ih - 1][im - 1]) << ih << "," << im;
                EXPECT_EQ(t.mxr(ih, im), rec ? mxr[ih - 1][im - 1] : -7) << ih << "," << im;
            }
        EXPECT_EQ(t.mys(1, 1), 1);
        EXPECT_EQ(t.mys(1, 2), 3);
        EXPECT_EQ(t.myr(1, 1), rec ? 1 : -7);
        EXPECT_EQ(t.myr(1, 2), rec ? 3 : -7);
        kro_hescpt_clos();
    }
}

TEST(HescptTables, SameEntriesAsTheImagingCondition) {
    const Grids grids[] = {
        hand_grids(),
        // halves of a sample, strides along both axes, offsets past the edges
        make_grids(9, 8, 4.0f, 3, 2, 2, 3, 3, 3, axis{4, 4.0f, -6.0f}, axis{3, 10.0f, -10.0f}, kIz0),
        make_grids(6, 7, 1.0f, 1, 4, 1, 1, 6, 2, axis{5, 2.5f, -5.0f}, axis{2, 1.5f, 0.5f}, kIz0),
    };
    for (const Grids& g : grids) {
        Tables h(g.og), i(g.og);
        // Type 2 fills the receiver tables as well, so all four can be compared.
        kro_hescpt_init(g.og, g.pg, h.mxs, h.mxr, h.mys, h.myr, 2);
        kro_imgcon_mod::kro_imgcon_init(g.og, g.pg, 1, 1, i.mxs, i.mxr, i.mys, i.myr);
        EXPECT_EQ(h.mxs.storage(), i.mxs.storage());
        EXPECT_EQ(h.mxr.storage(), i.mxr.storage());
        EXPECT_EQ(h.mys.storage(), i.mys.storage());
        EXPECT_EQ(h.myr.storage(), i.myr.storage());
        kro_imgcon_mod::kro_imgcon_clos();
        kro_hescpt_clos();
    }
}

TEST(HescptTables, ClosForgetsTheWindowAndKeepsGridsAndTables) {
    const Grids g = hand_grids();
    Tables t(g.og);
    kro_hescpt_init(g.og, g.pg, t.mxs, t.mxr, t.mys, t.myr, 1);
    EXPECT_EQ(current().indx, 2);
    EXPECT_EQ(current().indy, 1);
    EXPECT_EQ(current().indz, 6);
    // Comparing addresses shows that the module points at the caller's tables and holds no copy.
    EXPECT_EQ(current().index_mxs, &t.mxs);
    EXPECT_EQ(current().index_mxr, &t.mxr);  // attached whatever the type
    EXPECT_EQ(current().index_myr, &t.myr);
    kro_hescpt_clos();
    EXPECT_EQ(current().indx, 0);
    EXPECT_EQ(current().indy, 0);
    EXPECT_EQ(current().indz, 0);
    EXPECT_EQ(current().index_mxs, nullptr);
    EXPECT_EQ(current().index_mxr, nullptr);
    EXPECT_EQ(current().index_mys, nullptr);
    EXPECT_EQ(current().index_myr, nullptr);
    EXPECT_EQ(current().ogrid.ahx.n, 3);
    EXPECT_EQ(current().pgrid.ax.n, 5);
    EXPECT_EQ(t.mxs(1, 1), 4);
}

// ws = 2: ws**4 = 16; hess starts at 0.5 and is only added to.
TEST_F(HescptSlice, SourceIlluminationByHand) {
    hess.fill(0.5f);
    kro_souint_oper(hess, s, 2.0f);
    const float expected[2][3][2] = {
        {{0.5f + 16 * 16, 0.5f + 16 * 25}, {0.5f + 16 * 4, 0.5f + 16 * 16}, {0.5f + 16 * 1, 0.5f + 16 * 4}},
        {{0.5f + 16 * 17, 0.5f + 16 * 26}, {0.5f + 16 * 5, 0.5f + 16 * 17}, {0.5f + 16 * 2, 0.5f + 16 * 5}},
    };
    expect_hess(expected);
}

// ws = 64 and |sfnc|**2 = 2**25 (den = 2**25 in single precision): each term
// is |S|**2 |R|**2 / 2.
TEST_F(HescptSlice, EncodedSourceReceiverByHand) {
    // 64**4 = 2**24 over 2 * 4096**2 = 2**25 is the factor 1/2; the added 1e-6 is lost in float at
    // that size. For the first entry, source sample 4 and receiver sample 1 give 16 * 1 / 2 = 8.
    kro_hesenc_oper(hess, s, r, cmplx(4096.0f, 4096.0f), 64.0f);
    const float expected[2][3][2] = {
        {{16 * 1 / 2.0f, 25 * 2 / 2.0f}, {4 * 2 / 2.0f, 16 * 10 / 2.0f}, {1 * 10 / 2.0f, 4 * 17 / 2.0f}},
        {{17 * 4 / 2.0f, 26 * 4 / 2.0f}, {5 * 4 / 2.0f, 17 * 4 / 2.0f}, {2 * 4 / 2.0f, 5 * 4 / 2.0f}},
    };
    expect_hess(expected);
}

TEST_F(HescptSlice, RepeatedCallsAddAndZeroFrequencyAddsNothing) {
    hslice once{3, 1, 2, 2};
    kro_souint_oper(once, s, 1.5f);
    kro_hesenc_oper(once, s, r, cmplx(0.3f, -0.2f), 1.5f);
    kro_souint_oper(hess, s, 1.5f);
    kro_hesenc_oper(hess, s, r, cmplx(0.3f, -0.2f), 1.5f);
    kro_souint_oper(hess, s, 1.5f);
    kro_hesenc_oper(hess, s, r, cmplx(0.3f, -0.2f), 1.5f);
    // Adding the terms in another order rounds differently, so the match is within a few float
    // steps, not exact.
    for (std::size_t k = 0; k < hess.size(); ++k) EXPECT_FLOAT_EQ(hess[k], 2.0f * once[k]) << k;

    // At ws = 0 the weight ws**4 is 0, and the 1e-6 in the divisor keeps 0 / 0 out of the result,
    // so the slice has to stay exactly equal.
    const hslice before = hess;
    kro_souint_oper(hess, s, 0.0f);
    kro_hesenc_oper(hess, s, r, cmplx(0.0f, 0.0f), 0.0f);
    EXPECT_EQ(hess.storage(), before.storage());
}

// A zero source function divides by the single-precision 1e-6.
TEST_F(HescptSlice, ZeroSourceFunctionDividesByTheFloor) {
    cslice one(5, 3);
    // |0.6 + 0.8i|**2 = 1 at every sample, so the offsets do not matter and each element is 1 /
    // 1e-6.
    one.fill(cmplx(0.6f, 0.8f));
    kro_hesenc_oper(hess, one, one, cmplx(0.0f, 0.0f), 1.0f);
    const float term = 1.0f / 1.0e-6f;
    for (std::size_t k = 0; k < hess.size(); ++k) EXPECT_FLOAT_EQ(hess[k], term) << k;
}

// A single zero offset: the ws**4-weighted illumination of the image points.
TEST(HescptZeroOffset, IlluminationOfTheImagePoints) {
    const Grids g = make_grids(6, 4, 5.0f, 2, 2, 3, 2, 2, 2, axis{1, 5.0f, 0.0f}, axis{1, 5.0f, 0.0f}, kIz0);
    Tables t(g.og);
    kro_hescpt_init(g.og, g.pg, t.mxs, t.mxr, t.mys, t.myr, 1);
    cslice s(6, 4);
    for (int y = 1; y <= 4; ++y)
        for (int x = 1; x <= 6; ++x) s(x, y) = {float(x), float(10 * y)};
    hslice hess(1, 1, 2, 2);
    kro_souint_oper(hess, s, 3.0f);
    for (int imy = 1; imy <= 2; ++imy)
        for (int imx = 1; imx <= 2; ++imx) {
            // Start 2 with strides 3 and 2 gives x = 2, 5 and y = 2, 4; the first point is 81 * (4
            // + 400) = 32724. Whole numbers this small are exact in float, hence the exact
            // comparison.
            const int x = 2 + 3 * (imx - 1), y = 2 + 2 * (imy - 1);
            EXPECT_EQ(hess(1, 1, imx, imy), 81.0f * float(x * x + 100 * y * y)) << imx << "," << imy;
        }
    kro_hescpt_clos();
}

// Many threads at once, each adding into its own slice: the sum over threads
// equals the serial sum over the frequencies.
TEST_F(HescptSlice, PerThreadSlicesSumToTheSerialResult) {
    const int nth = 4, nw = 12;
    std::vector<hslice> part(nth, hslice(3, 1, 2, 2));
#pragma omp parallel for schedule(dynamic, 1) num_threads(nth)
    for (int iw = 1; iw <= nw; ++iw) {
        // Picking the slice by thread number keeps two threads from adding to the same element, so
        // no lock is needed; part has to hold a slice for each number from 0 to nth - 1.
        hslice& h = part[omp_get_thread_num()];
        kro_souint_oper(h, s, 0.25f * iw);
        kro_hesenc_oper(h, s, r, cmplx(1.0f, 0.5f), 0.25f * iw);
    }
    hslice sum(3, 1, 2, 2);
    for (const hslice& h : part)
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += h[k];
    for (int iw = 1; iw <= nw; ++iw) {
        kro_souint_oper(hess, s, 0.25f * iw);
        kro_hesenc_oper(hess, s, r, cmplx(1.0f, 0.5f), 0.25f * iw);
    }
    // Which thread takes which frequency can vary between runs, and with it the rounding of the
    // sums, so the bound is relative to the value.
    for (std::size_t k = 0; k < sum.size(); ++k) EXPECT_NEAR(sum[k], hess[k], 1e-5f * hess[k]) << k;
}

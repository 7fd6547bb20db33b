#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "base_struct_mod.h"
#include "dot_product.h"
#include "farray.h"
#include "kro_fixture.h"
#include "kro_imgcon_mod.h"

using namespace kro_imgcon_mod;
using base_struct_mod::axis;
using base_struct_mod::out_grid;
using base_struct_mod::pro_grid;
using kro_test::itab;
using cslice = core::FArray<cmplx, 2>;

namespace {

using kro_test::Grids;
using kro_test::make_grids;

// Depth sample where the image window starts.
constexpr int kIz0 = 4;

struct Tables : kro_test::Tables {
    using kro_test::Tables::Tables;
    void init(const Grids& g) { kro_imgcon_init(g.og, g.pg, 11, 3, mxs, mxr, mys, myr); }
};

// The grids of the operator tests: offsets reaching beyond both edges, image
// points every second sample along x, so that several terms meet at one
// wavefield sample (both by offset and by clamping).
Grids op_grids() { return make_grids(7, 5, 5.0f, 2, 1, 2, 3, 3, 2, axis{3, 10.0f, -10.0f}, axis{2, 5.0f, 0.0f}, kIz0); }

}  // namespace

TEST(ImgconTables, NearestSampleHalvesAwayFromZero) {
    struct Case {
        float hx, d;
        int jh;
    } cases[] = {{0.5f, 1.0f, 1},  {-0.5f, 1.0f, -1}, {1.5f, 1.0f, 2},  {-2.5f, 1.0f, -3}, {2.5f, 1.0f, 3},
                 {0.49f, 1.0f, 0}, {25.0f, 10.0f, 3}, {-15.0f, 10.0f, -2}, {0.0f, 10.0f, 0},
                 {0.25f, 0.1f, 3}, {-0.25f, 0.1f, -3}};  // 0.25f/0.1f rounds to 2.5 in single precision
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hx=" << c.hx << " d=" << c.d);
        Grids g = make_grids(40, 40, c.d, 20, 20, 1, 1, 1, 1, axis{1, 1.0f, c.hx}, axis{1, 1.0f, -c.hx}, kIz0);
        Tables t(g.og);
        t.init(g);
        EXPECT_EQ(t.mxs(1, 1), 20 - c.jh);
        EXPECT_EQ(t.mxr(1, 1), 20 + c.jh);
        EXPECT_EQ(t.mys(1, 1), 20 + c.jh);
        EXPECT_EQ(t.myr(1, 1), 20 - c.jh);
    }
}

// Offsets o + (ih-1)*d and their quotients by the grid step in single
// precision: 0.3 + 5*0.2 is 1.29999995f, 6.4999995 steps, so 6 (7 in double).
TEST(ImgconTables, OffsetsInSinglePrecision) {
    Grids g = make_grids(40, 40, 0.2f, 20, 20, 1, 1, 1, 1, axis{6, 0.2f, 0.3f}, axis{1, 1.0f, 0.0f}, kIz0);
    Tables t(g.og);
    t.init(g);
    const int jh[6] = {2, 3, 4, 5, 6, 6};
    for (int ih = 1; ih <= 6; ++ih) {
        EXPECT_EQ(t.mxs(ih, 1), 20 - jh[ih - 1]) << ih;
        EXPECT_EQ(t.mxr(ih, 1), 20 + jh[ih - 1]) << ih;
    }
}

TEST(ImgconTables, ImagePointsStrideAndClampToTheGrid) {
    // x: offsets -30, 0, 30 at d = 10 -> -3, 0, 3 samples; image points at 2, 4, 6
    // of 7. y: one zero offset, points 1, 4 (stride 3): zero-offset imaging.
    Grids g = make_grids(7, 5, 10.0f, 2, 1, 2, 3, 3, 2, axis{3, 30.0f, -30.0f}, axis{1, 5.0f, 0.0f}, kIz0);
    Tables t(g.og);
    t.init(g);
    const int mxs[3][3] = {{5, 7, 7}, {2, 4, 6}, {1, 1, 3}};  // [ihx][imx]
    const int mxr[3][3] = {{1, 1, 3}, {2, 4, 6}, {5, 7, 7}};
    for (int ih = 1; ih <= 3; ++ih)
        for (int im = 1; im <= 3; ++im) {
            EXPECT_EQ(t.mxs(ih, im), mxs[ih - 1][im - 1]) << ih << "," << im;
            EXPECT_EQ(t.mxr(ih, im), mxr[ih - 1][im - 1]) << ih << "," << im;
        }
    EXPECT_EQ(t.mys(1, 1), 1);
    EXPECT_EQ(t.myr(1, 1), 1);
    EXPECT_EQ(t.mys(1, 2), 4);
    EXPECT_EQ(t.myr(1, 2), 4);
}

TEST(ImgconTables, HugeOffsetsClampWithoutOverflowAndEmptyAxesFillNothing) {
    Grids g = make_grids(9, 6, 1.0f, 3, 2, 1, 1, 2, 0, axis{2, 2.0e12f, -1.0e12f}, axis{1, 1.0f, 0.0f}, kIz0);
    Tables t(g.og);
    t.init(g);
    EXPECT_EQ(t.mxs(1, 1), 9);  // -1e12 samples: source far right
    EXPECT_EQ(t.mxr(1, 1), 1);
    EXPECT_EQ(t.mxs(2, 2), 1);  // +1e12 samples
    EXPECT_EQ(t.mxr(2, 2), 9);
    EXPECT_EQ(t.mys.size(), 0u);

    // No offsets along x: the tables keep what they held.
    Grids e = make_grids(9, 6, 1.0f, 3, 2, 1, 1, 2, 2, axis{0, 1.0f, 0.0f}, axis{1, 1.0f, 0.0f}, kIz0);
    itab mxs(1, 2), mxr(1, 2), mys(1, 2), myr(1, 2);
    mxs.fill(-7);
    mxr.fill(-7);
    kro_imgcon_init(e.og, e.pg, 1, 1, mxs, mxr, mys, myr);
    EXPECT_EQ(mxs(1, 1), -7);
    EXPECT_EQ(mxr(1, 2), -7);
    EXPECT_EQ(mys(1, 2), 3);
}

TEST(ImgconTables, ClosForgetsTheWindowAndKeepsTheGrids) {
    Grids g = op_grids();
    Tables t(g.og);
    t.init(g);
    EXPECT_EQ(current().indx, 2);
    EXPECT_EQ(current().indy, 1);
    EXPECT_EQ(current().indz, 4);
    EXPECT_EQ(current().nw, 11);
    EXPECT_EQ(current().nsh, 3);
    EXPECT_EQ(current().index_mxs, &t.mxs);
    EXPECT_EQ(current().index_myr, &t.myr);
    kro_imgcon_clos();
    EXPECT_EQ(current().indx, 0);
    EXPECT_EQ(current().indy, 0);
    EXPECT_EQ(current().indz, 0);
    EXPECT_EQ(current().index_mxs, nullptr);
    EXPECT_EQ(current().index_mxr, nullptr);
    EXPECT_EQ(current().index_mys, nullptr);
    EXPECT_EQ(current().index_myr, nullptr);
    EXPECT_EQ(current().ogrid.ahx.n, 3);
    EXPECT_EQ(current().pgrid.ax.n, 7);
    EXPECT_EQ(t.mxs(1, 1), 4);  // the tables stay with their owner
}

namespace {

// Complex wavefield seen as its interleaved real and imaginary parts: the real
// inner product Re(conj(a) b) is then the plain sum of products.
core::FArray<float, 1> interleave(const cslice& w) {
    core::FArray<float, 1> r(2 * w.size());
    for (std::size_t k = 0; k < w.size(); ++k) {
        r[2 * k] = w[k].real();
        r[2 * k + 1] = w[k].imag();
    }
    return r;
}
cslice deinterleave(const core::FArray<float, 1>& r, int nx, int ny) {
    cslice w(nx, ny);
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = {r[2 * k], r[2 * k + 1]};
    return w;
}

template <class A>
void zero(A& a) {
    for (auto& v : a) v = {};
}

struct ImgconOp : testing::Test {
    Grids g = op_grids();
    Tables t{g.og};
    cslice other{7, 5};
    void SetUp() override {
        t.init(g);
        std::mt19937 gen(3);
        dottest::randomize(other, gen);
    }
    void TearDown() override { kro_imgcon_clos(); }
    core::FArray<float, 4> rimage() const { return core::FArray<float, 4>(3, 2, 3, 2); }
    core::FArray<cmplx, 4> cimage() const { return core::FArray<cmplx, 4>(3, 2, 3, 2); }
};

}  // namespace

// Adjoint into either side against the forward with the other side fixed,
// real image: wavefield (real inner product) <-> image.
TEST_F(ImgconOp, RealImageAdjointsAreTransposesOfTheForward) {
    for (const char* side : {"sou", "rec"}) {
        SCOPED_TRACE(side);
        const bool src = side[0] == 's';
        auto op = [&](bool adj, bool add, core::FArray<float, 1>& w, core::FArray<float, 4>& m) {
            cslice wf = deinterleave(w, 7, 5);
            if (!add) adj ? zero(wf) : zero(m);
            if (src)
                kro_imgcon_real_oper(adj, m, wf, other, 1.0f, side);
            else
                kro_imgcon_real_oper(adj, m, other, wf, 1.0f, side);
            if (adj) w = interleave(wf);
        };
        dottest::expect_adjoint(op, interleave(cslice(7, 5)), rimage());
    }
}

TEST_F(ImgconOp, ComplexImageAdjointsAreTransposesOfTheForward) {
    for (const char* side : {"sou", "rec"}) {
        SCOPED_TRACE(side);
        const bool src = side[0] == 's';
        auto op = [&](bool adj, bool add, cslice& wf, core::FArray<cmplx, 4>& m) {
            if (!add) adj ? zero(wf) : zero(m);
            if (src)
                kro_imgcon_cplx_oper(adj, m, wf, other, 1.0f, side);
            else
                kro_imgcon_cplx_oper(adj, m, other, wf, 1.0f, side);
        };
        dottest::expect_adjoint(op, cslice(7, 5), cimage());
    }
}

// The general procedures with a phase-shaping factor other than 1.
TEST_F(ImgconOp, PhaseShapedKernelsAreTransposesOfTheirForward) {
    const cmplx p(0.6f, -0.8f);
    for (const char* side : {"sou", "rec"}) {
        SCOPED_TRACE(side);
        const bool src = side[0] == 's';
        auto rop = [&](bool adj, bool add, core::FArray<float, 1>& w, core::FArray<float, 4>& m) {
            cslice wf = deinterleave(w, 7, 5);
            if (!add) adj ? zero(wf) : zero(m);
            if (src)
                imgcon_kernel_real(adj, m, wf, other, p, side);
            else
                imgcon_kernel_real(adj, m, other, wf, p, side);
            if (adj) w = interleave(wf);
        };
        dottest::expect_adjoint(rop, interleave(cslice(7, 5)), rimage());
        auto cop = [&](bool adj, bool add, cslice& wf, core::FArray<cmplx, 4>& m) {
            if (!add) adj ? zero(wf) : zero(m);
            if (src)
                imgcon_kernel_cplx(adj, m, wf, other, p, side);
            else
                imgcon_kernel_cplx(adj, m, other, wf, p, side);
        };
        dottest::expect_adjoint(cop, cslice(7, 5), cimage());
    }
}

// Forward values: image sample = S(x-h) * R(x+h) at the table indices, added
// to what the image held; neither field conjugated.
TEST_F(ImgconOp, ForwardCorrelatesSourceAtMinusAndReceiverAtPlusOffset) {
    cslice s(7, 5), r(7, 5);
    for (int iy = 1; iy <= 5; ++iy)
        for (int ix = 1; ix <= 7; ++ix) {
            s(ix, iy) = {float(ix), float(iy)};
            r(ix, iy) = {1.0f, -0.5f * float(ix + iy)};
        }
    auto c = cimage();
    auto m = rimage();
    c.fill({1.0f, 1.0f});
    m.fill(1.0f);
    kro_imgcon_cplx_oper(false, c, s, r, 2.0f, "all");
    kro_imgcon_real_oper(false, m, s, r, 2.0f, "all");
    // x indices: points 2, 4, 6 with offsets -2, 0, +2 samples; y: points 1, 4
    // with offsets 0 and +1 sample.
    const int js[3][3] = {{4, 6, 7}, {2, 4, 6}, {1, 2, 4}}, jr[3][3] = {{1, 2, 4}, {2, 4, 6}, {4, 6, 7}};
    const int ys[2][2] = {{1, 4}, {1, 3}}, yr[2][2] = {{1, 4}, {2, 5}};
    for (int imy = 1; imy <= 2; ++imy)
        for (int imx = 1; imx <= 3; ++imx)
            for (int ihy = 1; ihy <= 2; ++ihy)
                for (int ihx = 1; ihx <= 3; ++ihx) {
                    const cmplx a = s(js[ihx - 1][imx - 1], ys[ihy - 1][imy - 1]);
                    const cmplx b = r(jr[ihx - 1][imx - 1], yr[ihy - 1][imy - 1]);
                    const cmplx want = cmplx(1.0f, 1.0f) + a * b;
                    EXPECT_EQ(c(ihx, ihy, imx, imy), want) << ihx << ihy << imx << imy;
                    EXPECT_EQ(m(ihx, ihy, imx, imy), 1.0f + (a * b).real()) << ihx << ihy << imx << imy;
                }
}

// The side word only matters in an adjoint, and only "sou" and "rec" exactly;
// an empty window or no offsets change nothing.
TEST_F(ImgconOp, SideWordsAndEmptyWindows) {
    cslice s0(7, 5), r0(7, 5);
    std::mt19937 gen(5);
    dottest::randomize(s0, gen);
    dottest::randomize(r0, gen);
    auto ref = cimage();
    kro_imgcon_cplx_oper(false, ref, s0, r0, 1.0f, "all");
    struct Case {
        bool adj;
        const char* side;
    } forward_cases[] = {{false, "all"}, {false, "sou"}, {false, "rec"}, {true, "all"}, {true, "SOU"}, {true, "so"}};
    for (const auto& c : forward_cases) {
        SCOPED_TRACE(testing::Message() << c.adj << " " << c.side);
        cslice s = s0, r = r0;
        auto m = cimage();
        kro_imgcon_cplx_oper(c.adj, m, s, r, 9.0f, c.side);
        EXPECT_EQ(dottest::max_abs_diff(m, ref), 0.0);
        EXPECT_EQ(dottest::max_abs_diff(s, s0), 0.0);
        EXPECT_EQ(dottest::max_abs_diff(r, r0), 0.0);
        auto rm = rimage(), rref = rimage();
        kro_imgcon_real_oper(c.adj, rm, s, r, 9.0f, c.side);
        kro_imgcon_real_oper(false, rref, s0, r0, 1.0f, "rec");
        EXPECT_EQ(dottest::max_abs_diff(rm, rref), 0.0);
    }
    // Operators = general procedures with p = 1, whatever ws.
    auto m1 = rimage(), m2 = rimage();
    dottest::randomize(m1, gen);
    m2 = m1;
    cslice s1 = s0, s2 = s0;
    kro_imgcon_real_oper(true, m1, s1, r0, 3.0f, "sou");
    imgcon_kernel_real(true, m2, s2, r0, cmplx(1.0f, 0.0f), "sou");
    EXPECT_EQ(dottest::max_abs_diff(s1, s2), 0.0);

    for (axis* a : {&g.og.ax, &g.og.ahy}) {
        Grids e = g;
        if (a == &g.og.ax) e.og.ax.n = 0; else e.og.ahy.n = 0;
        Tables te(e.og);
        te.init(e);
        for (bool adj : {false, true})
            for (const char* side : {"sou", "rec"}) {
                cslice s = s0, r = r0;
                auto m = cimage();
                m.fill({2.0f, 3.0f});
                auto mref = m;
                kro_imgcon_cplx_oper(adj, m, s, r, 1.0f, side);
                EXPECT_EQ(dottest::max_abs_diff(m, mref), 0.0);
                EXPECT_EQ(dottest::max_abs_diff(s, s0), 0.0);
                EXPECT_EQ(dottest::max_abs_diff(r, r0), 0.0);
            }
    }
}

// An offset beyond the edge reads (and in the adjoint writes) the edge sample:
// every clamped term lands there.
TEST_F(ImgconOp, ClampedOffsetsAccumulateAtTheEdge) {
    Grids e = make_grids(4, 1, 1.0f, 1, 1, 1, 1, 2, 1, axis{3, 5.0f, 5.0f}, axis{1, 1.0f, 0.0f}, kIz0);
    Tables te(e.og);
    te.init(e);  // offsets 5, 10, 15 samples from points 1, 2: all sources at 1, receivers at 4
    core::FArray<float, 4> m(3, 1, 2, 1);
    for (int k = 0; k < 6; ++k) m[k] = float(k + 1);
    cslice s(4, 1), r(4, 1);
    r(4, 1) = {0.0f, 1.0f};
    kro_imgcon_real_oper(true, m, s, r, 1.0f, "sou");
    EXPECT_EQ(s(1, 1), cmplx(0.0f, -21.0f));
    EXPECT_EQ(s(2, 1), cmplx(0.0f, 0.0f));
    EXPECT_EQ(s(4, 1), cmplx(0.0f, 0.0f));
}

// The adjoint adds its terms in the loop order (image points outer, offsets
// inner): 2**24 + 1 + 1 - 2**24 + 1 + 1 is 2 in single precision that way.
TEST_F(ImgconOp, AdjointAddsInLoopOrder) {
    Grids e = make_grids(4, 1, 1.0f, 1, 1, 1, 1, 2, 1, axis{3, 5.0f, 5.0f}, axis{1, 1.0f, 0.0f}, kIz0);
    Tables te(e.og);
    te.init(e);  // every source index is 1
    core::FArray<float, 4> m(3, 1, 2, 1);
    const float v[6] = {16777216.0f, 1.0f, 1.0f, -16777216.0f, 1.0f, 1.0f};  // (ihx, imx), ihx fastest
    for (int k = 0; k < 6; ++k) m[k] = v[k];
    cslice s(4, 1), r(4, 1);
    r(4, 1) = {0.0f, -1.0f};
    kro_imgcon_real_oper(true, m, s, r, 1.0f, "sou");
    EXPECT_EQ(s(1, 1), cmplx(0.0f, 2.0f));
}

// The phase-shaping factor: forward S*p*R, adjoints m*conj(other)*conj(p), on
// one image point with one zero offset.
TEST(Imgcon, PhaseShapingFactorValues) {
    Grids g = make_grids(1, 1, 1.0f, 1, 1, 1, 1, 1, 1, axis{1, 1.0f, 0.0f}, axis{1, 1.0f, 0.0f}, kIz0);
    Tables t(g.og);
    t.init(g);
    const cmplx p(0.0f, 1.0f), s0(1.0f, 2.0f), r0(3.0f, -1.0f);
    cslice s(1, 1), r(1, 1);
    s(1, 1) = s0;
    r(1, 1) = r0;
    core::FArray<cmplx, 4> c(1, 1, 1, 1);
    core::FArray<float, 4> m(1, 1, 1, 1);
    imgcon_kernel_cplx(false, c, s, r, p, "all");
    imgcon_kernel_real(false, m, s, r, p, "all");
    EXPECT_EQ(c(1, 1, 1, 1), cmplx(-5.0f, 5.0f));
    EXPECT_EQ(m(1, 1, 1, 1), -5.0f);

    struct Case {
        const char* side;
        bool real;
        cmplx want;
    } cases[] = {{"sou", false, {5.0f, -5.0f}}, {"rec", false, {-3.0f, -4.0f}},
                 {"sou", true, {2.0f, -6.0f}},  {"rec", true, {-4.0f, -2.0f}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.side << " " << k.real);
        s(1, 1) = s0;
        r(1, 1) = r0;
        c(1, 1, 1, 1) = {2.0f, 1.0f};
        m(1, 1, 1, 1) = 2.0f;
        const bool src = k.side[0] == 's';
        if (k.real)
            imgcon_kernel_real(true, m, s, r, p, k.side);
        else
            imgcon_kernel_cplx(true, c, s, r, p, k.side);
        EXPECT_EQ(src ? s(1, 1) : r(1, 1), (src ? s0 : r0) + k.want);
        EXPECT_EQ(src ? r(1, 1) : s(1, 1), src ? r0 : s0);
    }
    kro_imgcon_clos();
}

TEST(Imgcon, ConjIsTheUnitFactorOfMinusTwiceThePhase) {
    struct Case {
        cmplx x, want;
    } cases[] = {{{0.0f, 1.0f}, {-1.0f, 0.0f}},
                 {{1.0f, 1.0f}, {0.0f, -1.0f}},
                 {{2.0f, 0.0f}, {1.0f, 0.0f}},
                 {{3.0f, 4.0f}, {-0.28f, -0.96f}},
                 {{0.0f, 0.0f}, {1.0f, 0.0f}}};
    for (const auto& c : cases) {
        const cmplx v = kro_imgcon_mod::conj(c.x);
        EXPECT_NEAR(v.real(), c.want.real(), 1e-7f) << c.x;
        EXPECT_NEAR(v.imag(), c.want.imag(), 1e-7f) << c.x;
    }
}

namespace {

// Values whose sums depend on their order: magnitudes 2**-8..2**9, a sixth of
// them signed zeros and, with `inf`, one in fifty infinite.
float scrambled(std::mt19937& gen, bool inf) {
    std::uniform_int_distribution<int> pick(0, 99), ex(-8, 8);
    std::uniform_real_distribution<float> mant(1.0f, 2.0f);
    const int k = pick(gen);
    const float sign = k % 2 ? -1.0f : 1.0f;
    if (k < 16) return sign * 0.0f;
    if (inf && k < 18) return sign * std::numeric_limits<float>::infinity();
    return sign * std::ldexp(mant(gen), ex(gen));
}
void scramble(float& v, std::mt19937& gen, bool inf) { v = scrambled(gen, inf); }
void scramble(cmplx& v, std::mt19937& gen, bool inf) { v = {scrambled(gen, inf), scrambled(gen, inf)}; }
template <class A>
void scramble(A& a, std::mt19937& gen, bool inf) {
    for (auto& v : a) scramble(v, gen, inf);
}

// The same bits in every float, a NaN matching any NaN: which operand's NaN
// a sum or product passes on, and its sign, is the processor's (x86 and ARM
// differ), not the loop order's.
template <class A>
bool same_bits(const A& a, const A& b) {
    if (a.size() != b.size()) return false;
    const std::size_t n = a.size() * sizeof(a[0]) / sizeof(float);
    const auto* x = reinterpret_cast<const float*>(a.data());
    const auto* y = reinterpret_cast<const float*>(b.data());
    for (std::size_t i = 0; i < n; ++i)
        if (std::memcmp(x + i, y + i, sizeof(float)) != 0 && !(std::isnan(x[i]) && std::isnan(y[i]))) return false;
    return true;
}

// Both adjoints and the forward on raw arrays against the loop nest over the
// general views, into wavefields and an image that already hold values.
template <class T>
void expect_raw_as_loop_nest(const Grids& g, bool inf) {
    const int nx = g.pg.ax.n, ny = g.pg.ay.n;
    core::FArray<T, 4> m0(g.og.ahx.n, g.og.ahy.n, g.og.ax.n, g.og.ay.n);
    cslice s0(nx, ny), r0(nx, ny);
    std::mt19937 gen(7);
    scramble(m0, gen, inf);
    scramble(s0, gen, inf);
    scramble(r0, gen, inf);
    constexpr bool real = std::is_same_v<T, float>;
    for (const char* side : {"sou", "rec", "all"})
        for (cmplx p : {cmplx(1.0f, 0.0f), cmplx(0.6f, -0.8f)}) {
            SCOPED_TRACE(testing::Message() << side << " p=" << p << (real ? " real" : " complex") << " inf=" << inf);
            const bool adj = side[0] != 'a';
            cslice s = s0, r = r0, s_raw = s0, r_raw = r0;
            auto m = m0, m_raw = m0;
            if constexpr (real)
                imgcon_kernel_real(adj, m, s, r, p, side);
            else
                imgcon_kernel_cplx(adj, m, s, r, p, side);
            detail::imgcon_raw<real>(adj, side, m_raw.data(), s_raw.data(), r_raw.data(), nx, p);
            EXPECT_TRUE(same_bits(s, s_raw));
            EXPECT_TRUE(same_bits(r, r_raw));
            EXPECT_TRUE(same_bits(m, m_raw));
        }
}

}  // namespace

// The raw path (image_op, the kernels) reorders the loop nest: every sample
// must still take its terms in the nest's order.
TEST(ImgconRaw, MatchesTheLoopNestBitForBit) {
    const axis h0{1, 10.0f, 0.0f}, hx5{5, 10.0f, -20.0f}, hy3{3, 10.0f, -10.0f};
    const struct Case {
        const char* name;
        Grids g;
    } cases[] = {
        {"no offsets, whole grid", make_grids(16, 9, 10.0f, 1, 1, 1, 1, 16, 9, h0, h0, kIz0)},
        {"one shifted offset, clamped",
         make_grids(16, 9, 10.0f, 1, 1, 1, 1, 16, 9, axis{1, 10.0f, 30.0f}, axis{1, 10.0f, -20.0f}, kIz0)},
        {"5 x 3 offsets inside", make_grids(40, 20, 10.0f, 11, 6, 1, 1, 16, 6, hx5, hy3, kIz0)},
        {"5 x 3 offsets, clamped", make_grids(20, 8, 10.0f, 1, 1, 1, 1, 20, 8, hx5, hy3, kIz0)},
        {"image every 2 x 3 samples, clamped", make_grids(30, 19, 10.0f, 1, 2, 2, 3, 15, 6, hx5, hy3, kIz0)},
        {"half-sample offsets, descending",
         make_grids(24, 7, 10.0f, 3, 1, 1, 1, 20, 7, axis{5, -5.0f, 10.0f}, axis{2, 5.0f, 0.0f}, kIz0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tables t(c.g.og);
        t.init(c.g);
        for (bool inf : {false, true}) {
            expect_raw_as_loop_nest<float>(c.g, inf);
            expect_raw_as_loop_nest<cmplx>(c.g, inf);
        }
        kro_imgcon_clos();
    }
}

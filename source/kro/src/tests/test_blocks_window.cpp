/*
 * Checks how an axis of samples is split into blocks and how a rising half Hamming window is
 * filled. A block carries its size into base_blkcal and comes back with the partition, which
 * expect_block compares with a table row. The results are read from index 1, the expected vectors
 * from 0. Inputs to be refused run in a child process, where the exit status and the error text
 * are compared.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base_blkcal_mod.h"
#include "base_window_mod.h"
#include "child.h"

using namespace base_struct_mod;

namespace {

struct BlockCase {
    const char* name;
    int n, ns;
    float d, o;
    // nb_res is the length of a short last block, 0 when ns divides n: 10 samples by 4 give nb = 3
    // and nb_res = 2.
    int nb, nb_res;
    bool bres;
    // indx holds the first sample of a block, counted from 1, and os its coordinate o + (indx - 1)
    // * d: with o = 2 and d = 0.5, sample 9 lies at 6.
    std::vector<int> blen, indx;
    std::vector<float> os;
};

void expect_block(const block& b, const BlockCase& c) {
    EXPECT_EQ(b.ns, c.ns);
    EXPECT_EQ(b.nb, c.nb);
    EXPECT_EQ(b.nb_res, c.nb_res);
    EXPECT_EQ(b.bres, c.bres);
    EXPECT_EQ(b.ds, c.d);
    // The sizes are asserted first, so that a wrong one returns from here before the loop indexes
    // past an end.
    ASSERT_EQ(b.blen.size(), c.blen.size());
    ASSERT_EQ(b.indx.size(), c.indx.size());
    ASSERT_EQ(b.os.size(), c.os.size());
    int sum = 0;
    for (int i = 1; i <= c.nb; ++i) {
        EXPECT_EQ(b.blen(i), c.blen[i - 1]) << i;
        EXPECT_EQ(b.indx(i), c.indx[i - 1]) << i;
        // Compared exactly, so a row must give its origins as single-precision arithmetic rounds
        // them.
        EXPECT_EQ(b.os(i), c.os[i - 1]) << i;
        sum += b.blen(i);
    }
    // The lengths must add up to n, so no sample is dropped or counted twice.
    EXPECT_EQ(sum, c.n);
}

}  // namespace

TEST(Blocks, PartitionsTable) {
    const std::vector<BlockCase> cases = {
        {"short last block", 10, 4, 0.5f, 2.0f, 3, 2, true, {4, 4, 2}, {1, 5, 9}, {2.0f, 4.0f, 6.0f}},
        {"multiple of ns", 12, 4, 1.0f, 0.0f, 3, 0, false, {4, 4, 4}, {1, 5, 9}, {0.0f, 4.0f, 8.0f}},
        {"n below ns", 3, 8, 0.25f, 7.0f, 1, 3, true, {3}, {1}, {7.0f}},
        {"ns 1", 4, 1, 0.1f, 1.0f, 4, 0, false, {1, 1, 1, 1}, {1, 2, 3, 4},
         {1.0f, 1.0f + 1.0f * 0.1f, 1.0f + 2.0f * 0.1f, 1.0f + 3.0f * 0.1f}},
        {"empty axis", 0, 3, 2.0f, 5.0f, 0, 0, false, {}, {}, {}},
        {"one short block after one full", 7, 5, 6.2831855f, 0.31415927f, 2, 2, true, {5, 2}, {1, 6},
         {0.31415927f, 0.31415927f + 5.0f * 6.2831855f}},
        // Origins in single precision: 2 + 9 * 0.3 is 0x1.2cccccp+2 (0x1.2ccccep+2 in double).
        {"origins in single precision", 12, 3, 0.3f, 2.0f, 4, 0, false, {3, 3, 3, 3}, {1, 4, 7, 10},
         {2.0f, 0x1.733334p+1f, 0x1.e66668p+1f, 0x1.2cccccp+2f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        block b;
        b.ns = c.ns;
        axis a;
        a.n = c.n;
        a.d = c.d;
        a.o = c.o;
        base_blkcal_mod::base_blkcal(b, a);
        expect_block(b, c);
    }
}

TEST(Blocks, SecondCallReplacesThePartition) {
    block b;
    b.ns = 2;
    axis a;
    a.n = 9;
    a.d = 1.0f;
    a.o = 0.0f;
    base_blkcal_mod::base_blkcal(b, a);
    ASSERT_EQ(b.nb, 5);
    // The first call left five blocks, the last of one sample; nb_res, bres and the array sizes
    // must not keep anything of it.
    b.ns = 3;
    base_blkcal_mod::base_blkcal(b, a);
    expect_block(b, {"", 9, 3, 1.0f, 0.0f, 3, 0, false, {3, 3, 3}, {1, 4, 7}, {0.0f, 3.0f, 6.0f}});
}

TEST(Blocks, RefusesBlockSizeBelowOneAndNegativeCounts) {
    struct StopCase {
        int ns, n;
        std::string err;
    };
    for (const auto& c : std::vector<StopCase>{{0, 10, " ERROR: block size below 1: ns = 0\n"},
                                               {-2, 10, " ERROR: block size below 1: ns = -2\n"},
                                               {4, -1, " ERROR: negative sample count to block: n = -1\n"}}) {
        // The child returns 0 if the call comes back, so status 3 shows that the call itself ended
        // the process.
        auto r = testsupport::run_child([&] {
            block b;
            b.ns = c.ns;
            axis a;
            a.n = c.n;
            a.d = 1.0f;
            base_blkcal_mod::base_blkcal(b, a);
            return 0;
        });
        EXPECT_EQ(r.status, 3) << c.ns << " " << c.n;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(HammingWindow, SmallLengths) {
    struct WinCase {
        int n;
        std::vector<float> want;
    };
    // At n = 1 the formula would divide by n - 1 = 0; the expected value there is 1. For n = 5, i
    // = 2 the angle is -3pi/4, giving 0.54 - 0.3252691 = 0.2147309.
    const std::vector<WinCase> cases = {
        {1, {1.0f}},
        {2, {0.08f, 1.0f}},
        {3, {0.08f, 0.54f, 1.0f}},
        {5, {0.08f, 0.2147309f, 0.54f, 0.8652691f, 1.0f}},
    };
    for (const auto& c : cases) {
        // Two spare elements hold -5, which the window cannot produce, so a write past n shows.
        core::FArray<float, 1> w(c.n + 2);
        w.fill(-5.0f);
        base_window_mod::hammiwin1d(w, c.n);
        for (int i = 1; i <= c.n; ++i) EXPECT_NEAR(w(i), c.want[i - 1], 2e-7f) << "n " << c.n << " i " << i;
        EXPECT_EQ(w(c.n + 1), -5.0f);
        EXPECT_EQ(w(c.n + 2), -5.0f);
    }
    // A length of zero or less is no error and must leave the vector untouched.
    for (int n : {0, -3}) {
        core::FArray<float, 1> w(3);
        w.fill(-5.0f);
        base_window_mod::hammiwin1d(w, n);
        for (int i = 1; i <= 3; ++i) EXPECT_EQ(w(i), -5.0f);
    }
}

// Single precision as the formula stands (0.54 + 0.46 cos(pi (i-1)/(n-1) - pi)
// with pi = 3.1415927): evaluated in double, or as 0.54 - 0.46 cos(...), the
// values differ in the last bits.
TEST(HammingWindow, SinglePrecisionBits) {
    core::FArray<float, 1> w(5);
    base_window_mod::hammiwin1d(w, 5);
    // This is 0.54f - 0.46f, two float steps above 0.08f.
    EXPECT_EQ(w(1), 0x1.47ae18p-4f);
    EXPECT_EQ(w(2), 0x1.b7c4d4p-3f);
    EXPECT_EQ(w(3), 0.54f);
    EXPECT_EQ(w(4), 0x1.bb048ep-1f);
    EXPECT_EQ(w(5), 1.0f);
}

TEST(HammingWindow, RisesMonotonically) {
    core::FArray<float, 1> w(64);
    base_window_mod::hammiwin1d(w, 64);
    // The rise is strict even at the flat top, where the last step is still about 0.0006.
    for (int i = 2; i <= 64; ++i) EXPECT_GT(w(i), w(i - 1));
    EXPECT_EQ(w(64), 1.0f);
}

TEST(HammingWindow, RefusesAShortVector) {
    auto r = testsupport::run_child([] {
        core::FArray<float, 1> w(3);
        base_window_mod::hammiwin1d(w, 4);
        return 0;
    });
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, " ERROR: hammiwin1d: window of 3 for n = 4\n");
}

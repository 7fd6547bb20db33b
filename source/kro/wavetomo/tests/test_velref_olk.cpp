#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "child.h"
#include "farray.h"
#include "kro_velref_mod.h"
#include "kro_velref_olk_mod.h"
#include "lib_args.h"

namespace {

struct Picked {
    std::vector<float> vref;
    std::string printed;
};

// The list of a slice (nx values a row) and what the selection printed; the
// slice must come back unchanged.
Picked pick(const std::vector<float>& values, int nx, int nvrf, int len) {
    core::FArray<float, 2> s(nx, static_cast<int>(values.size()) / nx);
    std::copy(values.begin(), values.end(), s.begin());
    core::FArray<float, 1> vref(len);
    vref.fill(-1.0f);
    kro_velref_mod::kro_velref_init(nvrf);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kro_velref_olk_mod::kro_velref_oper(s, vref), 0);
    Picked p{{vref.begin(), vref.end()}, testing::internal::GetCapturedStderr()};
    kro_velref_mod::kro_velref_clos();
    EXPECT_TRUE(std::equal(values.begin(), values.end(), s.begin()));
    return p;
}

// 1, 2, .., n in a shuffled order.
std::vector<float> shuffled(int n, unsigned seed) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 1.0f);
    std::shuffle(v.begin(), v.end(), std::mt19937(seed));
    return v;
}

}  // namespace

TEST(QuantileReferences, SelectionAndPrinting) {
    const std::vector<float> four = {1000, 2000, 3000, 4000};
    struct Case {
        std::string name;
        std::vector<float> values;
        int nx, nvrf, len;
        std::vector<float> want;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"mean", four, 2, 1, 1, {2500}, ""},
        {"extremes", four, 2, 2, 2, {1000, 4000}, ""},
        {"extremes and mean", four, 4, 3, 3, {1000, 2500, 4000}, ""},
        {"ranks 33 and 67", shuffled(100, 3), 10, 4, 4, {1, 33, 67, 100}, " vrefs by quantile: 1 33 67 100\n"},
        // step 2.5: ranks 3, 5 (5.5 truncated), 8
        {"halves upward", shuffled(10, 4), 5, 5, 5, {1, 3, 5, 8, 10}, " vrefs by quantile: 1 3 5 8 10\n"},
        // step 2.4000001: ranks 2, 5, 7, 10
        {"single-precision step", shuffled(12, 5), 4, 6, 6, {1, 2, 5, 7, 10, 12},
         " vrefs by quantile: 1 2 5 7 10 12\n"},
        {"duplicates", {7, 3, 7, 3, 3, 9, 1, 7}, 4, 5, 5, {1, 3, 3, 7, 9}, " vrefs by quantile: 1 3 3 7 9\n"},
        {"constant slice", std::vector<float>(6, 1800), 3, 5, 5, {1800, 1800, 1800, 1800, 1800},
         " vrefs by quantile: 1800 1800 1800 1800 1800\n"},
        {"longer list: zeros printed too", shuffled(100, 6), 10, 4, 6, {1, 33, 67, 100, 0, 0},
         " vrefs by quantile: 1 33 67 100 0 0\n"},
        {"longer list, few references", four, 2, 2, 4, {1000, 4000, 0, 0}, ""},
        // one value, five references: the first rank (0) is taken as 1
        {"rank below 1", {2200}, 1, 5, 5, {2200, 2200, 2200, 2200, 2200},
         " vrefs by quantile: 2200 2200 2200 2200 2200\n"},
        {"no reference: list cleared", four, 2, 0, 2, {0, 0}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picked p = pick(c.values, c.nx, c.nvrf, c.len);
        EXPECT_EQ(p.vref, c.want);
        EXPECT_EQ(p.printed, c.printed);
    }
}

TEST(QuantileReferences, KthSmallest) {
    const std::vector<float> x = {5, 3, 5, 1, 5};
    const std::vector<float> want = {1, 3, 5, 5, 5};
    for (int k = 1; k <= 5; ++k) EXPECT_EQ(kro_velref_olk_mod::quantile(k, x), want[k - 1]) << k;
    EXPECT_EQ(x, (std::vector<float>{5, 3, 5, 1, 5}));

    // Random lists with repeated values against a sorted copy.
    std::mt19937 gen(17);
    for (int n : {1, 2, 7, 64, 501}) {
        std::vector<float> v(n);
        for (auto& e : v) e = static_cast<float>(std::uniform_int_distribution<int>(0, n / 2)(gen));
        const std::vector<float> before = v;
        std::vector<float> sorted = v;
        std::sort(sorted.begin(), sorted.end());
        for (int k = 1; k <= n; ++k) ASSERT_EQ(kro_velref_olk_mod::quantile(k, v), sorted[k - 1]) << n << " " << k;
        EXPECT_EQ(v, before);
    }
}

TEST(QuantileReferences, ShortListEndsTheRun) {
    const auto r = testsupport::run_child([] {
        testsupport::set_args({}, "wavetomo");
        core::FArray<float, 2> s(2, 2);
        s.fill(2000.0f);
        core::FArray<float, 1> vref(3);
        kro_velref_mod::kro_velref_init(4);
        kro_velref_olk_mod::kro_velref_oper(s, vref);
        return 0;
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "wavetomo: ERROR: nref larger than the size of vref_slice(:)\n");
    EXPECT_EQ(r.out, "wavetomo: ERROR: nref larger than the size of vref_slice(:)\n");
}

/*
 * Checks how reference velocities are chosen from a two-dimensional velocity slice, comparing each
 * list exactly, without a tolerance. The count given to init is module state that oper reads and
 * clos resets to zero, so every selection runs init before oper. The table cases go through pick,
 * which wraps that sequence around a flat list of values; the tests of the mean, the count and the
 * short list call the module directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "farray.h"
#include "kro_velref_mod.h"
#include "lib_args.h"

namespace {

// The length of v has to be a multiple of nx: ny comes from an integer division, and the copy runs
// over all of v. Six values with nx = 3 give a 3 by 2 slice.
core::FArray<float, 2> slice_of(const std::vector<float>& v, int nx) {
    const int ny = static_cast<int>(v.size()) / nx;
    core::FArray<float, 2> s(nx, ny);
    for (std::size_t k = 0; k < v.size(); ++k) s[k] = v[k];
    return s;
}

std::vector<float> pick(const std::vector<float>& values, int nx, int nvrf, int len) {
    const auto s = slice_of(values, nx);
    core::FArray<float, 1> vref(len);
    // No case expects -1, so an entry that oper leaves unwritten shows up, also where the tail
    // should be cleared to 0.
    vref.fill(-1.0f);
    kro_velref_mod::kro_velref_init(nvrf);
    EXPECT_EQ(kro_velref_mod::kro_velref_oper(s, vref), 0);
    kro_velref_mod::kro_velref_clos();
    return {vref.begin(), vref.end()};
}

struct VelrefCase {
    std::string name;
    std::vector<float> values;
    int nx;
    int nvrf;
    int len;
    std::vector<float> want;
};

}  // namespace

TEST(ReferenceVelocities, SelectionByCount) {
    const std::vector<float> four = {1000, 2000, 3000, 4000};
    const std::vector<float> six = {1000, 1020, 1100, 2000, 2950, 3000};
    // For the six values the extremes are 1000 and 3000. The secondary ones are the nearest values
    // more than 50 inside them, 1100 and 2000, and a fifth reference falls halfway, at 1550. Where
    // no value qualifies, the secondary extreme repeats the extreme itself.
    const std::vector<VelrefCase> cases = {
        {"mean", four, 2, 1, 1, {2500}},
        {"extremes", four, 2, 2, 2, {1000, 4000}},
        {"extremes and mean", four, 4, 3, 3, {1000, 2500, 4000}},
        // 1020 lies within 50 of the minimum, 2950 exactly 50 below the maximum
        {"secondary extremes, 4", six, 3, 4, 4, {1000, 1100, 2000, 3000}},
        {"secondary extremes, 5", six, 2, 5, 5, {1000, 1100, 1550, 2000, 3000}},
        // 1050 lies exactly 50 above the minimum and does not qualify either
        {"strict margin at the minimum", {1000, 1050, 1100, 3000}, 2, 4, 4, {1000, 1100, 1100, 3000}},
        {"constant slice", {1800, 1800, 1800, 1800}, 2, 5, 5, {1800, 1800, 1800, 1800, 1800}},
        {"range within 50", {1000, 1030, 1049}, 3, 4, 4, {1000, 1000, 1049, 1049}},
        // the secondary extremes cross: not in ascending order
        {"crossing secondary extremes", {1000, 1060, 1080}, 1, 4, 4, {1000, 1060, 1000, 1080}},
        {"longer list cleared past nvrf", four, 2, 2, 4, {1000, 4000, 0, 0}},
        {"no reference: list cleared", four, 2, 0, 3, {0, 0, 0}},
        {"negative count: list cleared", four, 2, -2, 2, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pick(c.values, c.nx, c.nvrf, c.len), c.want);
    }
}

// vref(iref) = vmin_sec + (iref - 2) * spacing, spacing = (vmax_sec - vmin_sec)
// / (nvrf - 3), all in single precision.
TEST(ReferenceVelocities, EvenSpacingInSinglePrecision) {
    const float lo = 1123.4f, hi = 2987.6f;
    // 1040 and 3960 lie only 40 from the extremes, which leaves lo and hi as the secondary ones.
    const std::vector<float> values = {1000, lo, 1040, hi, 4000, 3960};
    const int nvrf = 10;
    const float spacing = (hi - lo) / static_cast<float>(nvrf - 3);
    std::vector<float> want = {1000};
    // Eight entries, the last being lo + 7 * spacing and not hi itself, so its rounding is part of
    // the expected result.
    for (int iref = 2; iref <= nvrf - 1; ++iref) want.push_back(lo + static_cast<float>(iref - 2) * spacing);
    want.push_back(4000);
    EXPECT_EQ(pick(values, 3, nvrf, nvrf), want);
}

TEST(ReferenceVelocities, MeanInSinglePrecisionOverTheSlice) {
    // Sum in order in single precision, divided by nx*ny; on a large slice
    // the single-precision sum drifts visibly from the exact one.
    for (auto [nx, ny] : std::vector<std::pair<int, int>>{{3, 7}, {120, 90}}) {
        core::FArray<float, 2> s(nx, ny);
        float sum = 0.0f;
        double exact = 0.0;
        for (std::size_t k = 0; k < s.size(); ++k) {
            s[k] = 1500.0f + 13.7f * static_cast<float>(k * k % 11);
            sum += s[k];
            exact += s[k];
        }
        core::FArray<float, 1> vref(1);
        kro_velref_mod::kro_velref_init(1);
        kro_velref_mod::kro_velref_oper(s, vref);
        EXPECT_EQ(vref(1), sum / static_cast<float>(nx * ny));
        // With 21 terms the two means may round to the same float, so only the slice of 10800 has
        // to differ.
        if (nx > 3) {
            EXPECT_NE(vref(1), static_cast<float>(exact / (nx * ny)));
        }
    }
}

TEST(ReferenceVelocities, CountFollowsInitAndClos) {
    EXPECT_EQ(kro_velref_mod::kro_velref_clos(), 0);
    EXPECT_EQ(kro_velref_mod::kro_velref_nvrf(), 0);
    EXPECT_EQ(kro_velref_mod::kro_velref_init(6), 0);
    EXPECT_EQ(kro_velref_mod::kro_velref_nvrf(), 6);
    kro_velref_mod::kro_velref_clos();
    EXPECT_EQ(kro_velref_mod::kro_velref_nvrf(), 0);
}

TEST(ReferenceVelocities, ShortListEndsTheRun) {
    for (int len : {0, 2}) {
        SCOPED_TRACE(len);
        // The error ends the process, hence the child; had oper returned, the status would be 0
        // instead of 23.
        const auto r = testsupport::run_child([len] {
            testsupport::set_args({}, "wavetomo");
            core::FArray<float, 2> s(2, 2);
            s.fill(2000.0f);
            core::FArray<float, 1> vref(len);
            kro_velref_mod::kro_velref_init(3);
            kro_velref_mod::kro_velref_oper(s, vref);
            return 0;
        });
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, "wavetomo: ERROR: nref larger than the size of vref_slice(:)\n");
        EXPECT_EQ(r.out, "wavetomo: ERROR: nref larger than the size of vref_slice(:)\n");
    }
}

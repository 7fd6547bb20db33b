#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "child.h"
#include "kro_fixture.h"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

std::string be_floats(const std::vector<float>& v) {
    std::string s;
    for (float f : v) {
        std::uint32_t u = 0;
        std::memcpy(&u, &f, 4);
        for (int b = 3; b >= 0; --b) s += static_cast<char>((u >> (8 * b)) & 0xff);
    }
    return s;
}

}  // namespace

// One encoded source trace (1 at receiver 1, frequency 2, shot 1) gives the
// reflection from 200 m depth in 2000 m/s at every receiver of that shot and
// frequency, and nothing elsewhere; the velocity and image perturbation have
// their axes and ranges.
TEST(ExampleSurvey, ReflectionOfOneSourceTrace) {
    TempDir d;
    // 3 x 1 receivers 20 m apart, 2 frequencies (5, 7 Hz), 2 x 1 shots.
    std::vector<float> sou(2 * 3 * 2 * 2, 0.0f);
    sou[2 * (0 + 3 * 1)] = 1.0f;
    write_file(d.file("csou.H@"), be_floats(sou));
    write_file(d.file("csou.H"), "n1=3 d1=20 o1=10\nn2=1 d2=20 o2=10\nn3=2 d3=2 o3=5\nn4=2 d4=100 o4=50\n"
                                 "n5=1 d5=1 o5=80\nesize=8\nin=\"" + d.file("csou.H@") +
                                     "\"\ndata_format=\"xdr_float\"\n");
    testsupport::ChildOptions opt;
    opt.cwd = d.path();
    const auto r = testsupport::run_program(std::string(WEMVA_TEST_BIN_DIR) + "/example_survey",
                                            {"example_survey", "csou=csou.H", "bvel=bvel.H", "dimg=dimg.H",
                                             "crec=crec.H", "datapath=" + d.path() + "/"},
                                            opt);
    ASSERT_EQ(r.status, 0) << r.err;

    const auto rec = kro_test::data_floats(d.file("crec.H@"));
    ASSERT_EQ(rec.size(), sou.size());
    const double w = 2.0 * std::numbers::pi * 7.0;
    for (int ig = 0; ig < 3; ++ig) {
        const double dist = std::hypot(20.0 * ig, 400.0);
        const std::complex<double> want = std::polar(400.0 / dist, -w * dist / 2000.0);
        const std::size_t k = 2 * (ig + 3 * 1);
        EXPECT_NEAR(rec[k], want.real(), 1e-6) << ig;
        EXPECT_NEAR(rec[k + 1], want.imag(), 1e-6) << ig;
    }
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(rec[j], 0.0f) << j;  // first frequency
    for (std::size_t j = 12; j < rec.size(); ++j) EXPECT_EQ(rec[j], 0.0f) << j;  // second shot

    const auto vel = kro_test::data_floats(d.file("bvel.H@"));
    ASSERT_EQ(vel.size(), 33u * 17 * 31);
    EXPECT_NEAR(vel[0], 1800.0f, 0.1f);  // the corner, far from the lens
    EXPECT_NEAR(*std::min_element(vel.begin(), vel.end()), 1619.2f, 0.1f);
    const auto img = kro_test::data_floats(d.file("dimg.H@"));
    ASSERT_EQ(img.size(), 3u * 33 * 17 * 31);
    EXPECT_EQ(img[3 * 33 * 17 * 20], 1.0f);      // offset -10 m at 200 m depth
    EXPECT_EQ(img[3 * 33 * 17 * 20 + 1], 0.0f);  // zero offset
    for (const char* key : {"n1=3", "n2=1", "n3=33", "n4=17", "n5=31", "o1=-10"})
        EXPECT_NE(read_file(d.file("dimg.H")).find(key), std::string::npos) << key;
}

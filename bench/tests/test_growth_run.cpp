#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "child.h"
#include "xdr_floats.h"

using testsupport::read_file;
using testsupport::TempDir;

namespace {

// The samples of the data set whose history is `history` (its last in="...").
std::vector<float> samples(const std::string& history) {
    const std::string text = read_file(history);
    const std::size_t p = text.rfind("in=\"");
    if (p == std::string::npos) return {};
    return testsupport::from_be(read_file(text.substr(p + 4, text.find('"', p + 4) - p - 4)));
}

// The largest difference of a and b against the largest magnitude of b.
double departure(const std::vector<float>& a, const std::vector<float>& b) {
    double top = 0.0, diff = 0.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        top = std::max(top, static_cast<double>(std::fabs(b[i])));
        diff = std::max(diff, static_cast<double>(std::fabs(a[i] - b[i])));
    }
    return top > 0.0 ? diff / top : diff;
}

}  // namespace

// growth_run takes add=y as wavetomo does: run twice on one output, it
// gives twice the output of one run, and wavetomo's two runs give the same;
// with add=n the second run gives what the first gave. A small 2-D fault of
// the departures' table (12 x 8 samples, foufd at 8 Hz), tomfwd and tomadj.
TEST(GrowthRun, AddsIntoItsOutputsAsWavetomoDoes) {
    TempDir d;
    testsupport::ChildOptions opt;
    opt.cwd = d.path();
    const std::string data = "datapath=" + d.path() + "/";
    const auto survey = testsupport::run_program(
        WEMVA_GROWTH_SURVEY, {"growth_survey", "survey=departure-fault", "nx=12", "nz=8", "dx=25", "dz=10",
                              "csou=csou.H", "crec=crec.H", "bvel=bvel.H", "dvel=dvel.H", "dimg=dimg.H",
                              "bimgh0=bimgh0.H", data},
        opt);
    ASSERT_EQ(survey.status, 0) << survey.err;
    for (const std::string mode : {"tomfwd", "tomadj"}) {
        SCOPED_TRACE(mode);
        const std::string out = mode == "tomfwd" ? "dimg" : "dvel";
        // One program's runs on output `name`, add= as given; the output's
        // samples after each.
        auto runs = [&](bool growth_run, const std::string& name, const std::vector<std::string>& adds) {
            std::vector<std::vector<float>> after;
            for (const std::string& add : adds) {
                std::vector<std::string> argv = {"mode=" + mode, "oper=foufd", "nvrf=2", "ntpx=2", "radian=n",
                                                 "memchk=n", "report=n", "csou=csou.H", "crec=crec.H",
                                                 "bvel=bvel.H", out == "dimg" ? "dvel=dvel.H" : "dimg=dimg.H",
                                                 out + "=" + name, "add=" + add, data};
                argv.insert(argv.begin(), growth_run ? "growth_run" : "wavetomo");
                if (growth_run) argv.push_back("result=" + name + ".result");
                const auto r = testsupport::run_program(growth_run ? WEMVA_GROWTH_RUN : WEMVA_WAVETOMO, argv, opt);
                EXPECT_EQ(r.status, 0) << r.err;
                after.push_back(samples(d.file(name)));
            }
            return after;
        };
        const auto once = runs(true, mode + "-n.H", {"n", "n"});
        const auto twice = runs(true, mode + "-y.H", {"y", "y"});
        const auto wavetomo = runs(false, mode + "-w.H", {"y", "y"});
        ASSERT_FALSE(once[0].empty());
        ASSERT_GT(*std::max_element(once[0].begin(), once[0].end()), 0.0f);
        std::vector<float> doubled(once[0]);
        for (float& x : doubled) x *= 2.0f;
        EXPECT_LT(departure(once[1], once[0]), 1e-5);
        EXPECT_LT(departure(twice[0], once[0]), 1e-5);
        EXPECT_LT(departure(twice[1], doubled), 1e-5);
        EXPECT_LT(departure(twice[1], wavetomo[1]), 1e-5);
    }
}

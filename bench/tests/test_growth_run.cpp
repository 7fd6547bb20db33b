#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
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

// A survey of the sweep drawn by growth_survey in directory dir with the
// words given: its description (the second line it prints) and the bytes of
// its velocity.
struct Drawn {
    std::string line, velocity;
};

Drawn draw(const std::string& dir, const std::vector<std::string>& words) {
    testsupport::ChildOptions opt;
    opt.cwd = dir;
    std::vector<std::string> argv = {"growth_survey", "survey=sweep", "csou=csou.H", "crec=crec.H", "bvel=bvel.H",
                                     "dvel=dvel.H", "dimg=dimg.H", "bimgh0=bimgh0.H", "datapath=" + dir + "/"};
    argv.insert(argv.end(), words.begin(), words.end());
    const auto r = testsupport::run_program(WEMVA_GROWTH_SURVEY, argv, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t first = r.out.find('\n');
    if (first == std::string::npos) return {};
    return {r.out.substr(first + 1, r.out.find('\n', first + 1) - first - 1), read_file(dir + "/bvel.H@")};
}

// The small 2-D fault of the departures' table (12 x 8 samples, 8 Hz) in
// directory d, its data there too; the options that run a program there.
testsupport::ChildOptions fault_survey(const TempDir& d) {
    testsupport::ChildOptions opt;
    opt.cwd = d.path();
    const auto survey = testsupport::run_program(
        WEMVA_GROWTH_SURVEY, {"growth_survey", "survey=departure-fault", "nx=12", "nz=8", "dx=25", "dz=10",
                              "csou=csou.H", "crec=crec.H", "bvel=bvel.H", "dvel=dvel.H", "dimg=dimg.H",
                              "bimgh0=bimgh0.H", "datapath=" + d.path() + "/"},
        opt);
    EXPECT_EQ(survey.status, 0) << survey.err;
    return opt;
}

std::uint64_t fnv1a(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

}  // namespace

// growth_run takes add=y as wavetomo does: run twice on one output, it
// gives twice the output of one run, and wavetomo's two runs give the same;
// with add=n the second run gives what the first gave. A small 2-D fault of
// the departures' table (12 x 8 samples, foufd at 8 Hz), tomfwd and tomadj.
TEST(GrowthRun, AddsIntoItsOutputsAsWavetomoDoes) {
    TempDir d;
    const testsupport::ChildOptions opt = fault_survey(d);
    const std::string data = "datapath=" + d.path() + "/";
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

// growth_run with reference= gives the relative L2 distance of its output
// from the reference's: 0 against itself, ||b - a|| / ||a|| against
// another run on the same inputs.
TEST(GrowthRun, MeasuresTheDistanceFromAReference) {
    TempDir d;
    const testsupport::ChildOptions opt = fault_survey(d);
    const std::string data = "datapath=" + d.path() + "/";
    // The dist= of a run of oper into output name, against reference ref.
    auto run = [&](const std::string& oper, const std::string& name, const std::string& ref) {
        std::vector<std::string> argv = {"growth_run", "mode=tomfwd", "oper=" + oper, "nvrf=2", "ntpx=2",
                                         "radian=n", "memchk=n", "report=n", "csou=csou.H", "crec=crec.H",
                                         "bvel=bvel.H", "dvel=dvel.H", "dimg=" + name, "result=" + name + ".result",
                                         data};
        if (!ref.empty()) argv.push_back("reference=" + ref);
        const auto r = testsupport::run_program(WEMVA_GROWTH_RUN, argv, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string line = read_file(d.file(name + ".result"));
        const std::size_t p = line.find(" dist=");
        return p == std::string::npos ? std::string("none") : line.substr(p + 6, line.find_first_of(" \n", p + 6) - p - 6);
    };
    EXPECT_EQ(run("ssfpi", "a.H", ""), "none");
    EXPECT_EQ(run("ssfpi", "b.H", "a.H"), "0");
    const double dist = std::stod(run("foufd", "c.H", "a.H"));
    const std::vector<float> a = samples(d.file("a.H")), c = samples(d.file("c.H"));
    ASSERT_EQ(a.size(), c.size());
    double diff = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff += (static_cast<double>(c[i]) - a[i]) * (static_cast<double>(c[i]) - a[i]);
        norm += static_cast<double>(a[i]) * a[i];
    }
    ASSERT_GT(norm, 0.0);
    EXPECT_GT(dist, 0.0);
    EXPECT_NEAR(dist, std::sqrt(diff / norm), 1e-5 * dist);
}

// The published figures rest on the surveys of the sweep and of the fresh
// families: a new set of families leaves each of them as it was drawn,
// byte for byte.
TEST(GrowthSurvey, SweepAndFreshFamiliesDrawAsPublished) {
    struct Case {
        std::vector<std::string> words;
        const char* line;
        std::uint64_t velocity;
    };
    const Case cases[] = {
        {{"seed=1"}, "24x1x18 d=22.0933,22.0933,8.02485 f=17.9162+3x3.94474 Hz dike 2571.76-3209.87 class 0",
         0x49e93be9f6b6d5d5ULL},
        {{"seed=2", "families=sweep", "class=4"},
         "16x10x12 d=14.2745,14.2745,57.6216 f=5.71036+3x4.32382 Hz dike 3053.11-5707.27 class 4",
         0x34ee07941304a70fULL},
        {{"seed=1", "families=fresh"},
         "25x6x16 d=18.4962,19.0518,3.35805 f=18.601+4x11.3769 Hz oblique-horst 2966.52-6828 class 0",
         0xdc5b9a60f21e6f31ULL},
        {{"seed=5", "families=fresh", "class=3", "contrast=3-4.5"},
         "17x1x25 d=11.6503,11.6503,19.6379 f=14.1499+3x2.72214 Hz salt 2067.63-9044 class 3", 0xc33bc9a13b8266fULL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TempDir d;
        const Drawn got = draw(d.path(), c.words);
        EXPECT_EQ(got.line, c.line);
        EXPECT_EQ(fnv1a(got.velocity), c.velocity);
    }
}

// families=other and strike: a seed gives the same survey every time, each
// family of the set comes up, the velocity stays within the slowest and
// fastest the survey names, their contrast within the range asked, and the
// fault at an azimuth, the sheet and the step are 3-D.
TEST(GrowthSurvey, OtherFamiliesDrawFromTheSeedWithinTheContrast) {
    struct Set {
        const char* words;
        std::set<std::string> families;
    };
    const Set sets[] = {{"families=other", {"azimuth-fault", "horst-jump", "salt-sheet", "thin-beds"}},
                        {"families=strike", {"azimuth-fault", "sheet", "step"}}};
    for (const Set& set : sets) {
        std::set<std::string> seen;
        for (int seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(set.words) + " seed=" + std::to_string(seed));
            TempDir d;
            const std::vector<std::string> words = {"seed=" + std::to_string(seed), set.words, "contrast=2-2.5"};
            const std::string a = d.file("a"), b = d.file("b");
            std::filesystem::create_directory(a);
            std::filesystem::create_directory(b);
            const Drawn one = draw(a, words), two = draw(b, words);
            ASSERT_FALSE(one.velocity.empty());
            EXPECT_EQ(one.line, two.line);
            EXPECT_EQ(one.velocity, two.velocity);

            int nx = 0, ny = 0, nz = 0;
            double vlo = 0.0, vhi = 0.0;
            char family[32] = {};
            ASSERT_EQ(std::sscanf(one.line.c_str(), "%dx%dx%d d=%*s f=%*s Hz %31s %lf-%lf", &nx, &ny, &nz, family, &vlo,
                                  &vhi),
                      6)
                << one.line;
            seen.insert(family);
            EXPECT_GE(vhi / vlo, 2.0 * (1.0 - 1e-5));
            EXPECT_LE(vhi / vlo, 2.5 * (1.0 + 1e-5));
            if (std::string(family) == "azimuth-fault" || std::string(family) == "sheet" ||
                std::string(family) == "step") {
                EXPECT_GT(ny, 1);
            }
            const std::vector<float> v = testsupport::from_be(one.velocity);
            ASSERT_EQ(v.size(), static_cast<std::size_t>(nx) * ny * nz);
            const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
            EXPECT_GE(*lo, vlo * (1.0 - 1e-5));
            EXPECT_LE(*hi, vhi * (1.0 + 1e-5));
            EXPECT_GT(*hi, *lo) << "no body on the grid";
        }
        EXPECT_EQ(seen, set.families);
    }
}

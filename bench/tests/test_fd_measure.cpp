#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "xdr_floats.h"

using testsupport::read_file;
using testsupport::TempDir;

namespace {

const std::string kBench = std::string(WEMVA_SOURCE_DIR) + "/bench";

// The words of each line of text.
std::vector<std::vector<std::string>> lines(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        out.push_back(w);
    }
    return out;
}

// The first line whose leading words are `head`, without them ({}: none).
std::vector<std::string> row(const std::string& text, const std::vector<std::string>& head) {
    for (const auto& w : lines(text))
        if (w.size() >= head.size() && std::equal(head.begin(), head.end(), w.begin()))
            return {w.begin() + static_cast<std::ptrdiff_t>(head.size()), w.end()};
    return {};
}

testsupport::ChildResult script(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"bash", kBench + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::run_program("/bin/bash", argv);
}

// A table of the sweep: a gradient survey whose impfd run is a fifth of
// ssfpi in tomfwd (and a twentieth in tomadj), foufd near it; and a dome
// written before the table had its dist and dip columns, impfd 4 times
// ssfpi.
const char* const kTable =
    "1 0 gradient 64 1 20 30 30 10 5 15 2000 3000 tomfwd impfd 45 0.2 0.3 0 0.8 40\n"
    "1 0 gradient 64 1 20 30 30 10 5 15 2000 3000 tomfwd foufd 45 1.1 1 0 0.05 40\n"
    "1 0 gradient 64 1 20 30 30 10 5 15 2000 3000 tomadj impfd 45 0.05 0.1 0 0.9 40\n"
    "1 0 gradient 64 1 20 30 30 10 5 15 2000 3000 tomadj foufd 45 0.9 1 0 0.1 40\n"
    "2 0 dome 20 1 10 30 30 10 5 15 2000 3000 tomfwd impfd 45 4 1 0\n"
    "2 0 dome 20 1 10 30 30 10 5 15 2000 3000 tomfwd foufd 45 1.2 1 0\n";

}  // namespace

// A run too weak departs as one too strong: r = 0.2 is a departure of 5,
// r = 0.05 one of 20, in every summary of the sweep; the lowest r shows
// which way; a table without the dist and dip columns still summarises.
TEST(FdSweep, JudgesADepartureEitherWay) {
    TempDir d;
    const std::string table = d.file("T");
    std::ofstream(table) << kTable;

    const auto summary = script("fd_sweep.sh", {"summary", table});
    ASSERT_EQ(summary.status, 0) << summary.err;
    // Per class, mode and keyword: runs, median, 95th percentile, largest
    // departure, lowest and highest r.
    EXPECT_EQ(row(summary.out, {"class", "0", "tomfwd", "impfd"}),
              (std::vector<std::string>{"2", "4", "5", "5", "0.2", "4", "|", "2", "4", "5", "5", "0.2", "4"}));
    // Per family: surveys, runs, beyond 3 times either way, largest
    // departure, lowest r.
    EXPECT_EQ(row(summary.out, {"class", "0", "impfd", "gradient"}),
              (std::vector<std::string>{"1", "2", "2", "20", "0.05"}));
    EXPECT_EQ(row(summary.out, {"class", "0", "foufd", "gradient"}),
              (std::vector<std::string>{"1", "2", "0", "1.11", "0.9"}));
    EXPECT_EQ(row(summary.out, {"class", "0", "impfd", "dome"}), (std::vector<std::string>{"1", "1", "1", "4", "4"}));

    // cells: ... runs stopped, runs finished beyond 10 times either way.
    const auto cells = script("fd_sweep.sh", {"cells", table});
    ASSERT_EQ(cells.status, 0) << cells.err;
    EXPECT_EQ(row(cells.out, {"gradient", "c1-2", "every", "impfd-45"}),
              (std::vector<std::string>{"2", "5", "20", "20", "0.05", "0.2", "0", "1"}));

    // families: runs beyond 3 times either way.
    const auto families = script("fd_sweep.sh", {"families", table});
    ASSERT_EQ(families.status, 0) << families.err;
    const auto fwd = row(families.out, {"tomfwd", "impfd-45"});
    ASSERT_GE(fwd.size(), 6u) << families.out;
    EXPECT_EQ(fwd[3], "5");
    EXPECT_EQ(fwd[4], "0.2");
    EXPECT_EQ(fwd[5], "2");

    // gradients: the runs under a plane wave alone, with their distance
    // from ssfpi's output.
    const auto gradients = script("fd_sweep.sh", {"gradients", table});
    ASSERT_EQ(gradients.status, 0) << gradients.err;
    EXPECT_EQ(row(gradients.out, {"gradient", "d30-45", "c1.2-1.5", "tomfwd", "impfd-45"}),
              (std::vector<std::string>{"1", "5", "5", "5", "0.2", "0.2", "0.8", "0.8", "1", "0"}));
    EXPECT_EQ(row(gradients.out, {"gradient", "d30-45", "c1.2-1.5", "every", "foufd-45"}),
              (std::vector<std::string>{"2", "1.1", "1.11", "1.11", "0.9", "1.1", "0.05", "0.1", "0", "0"}));
    EXPECT_NE(gradients.out.find("Runs beyond 1.25 times ssfpi either way: 2 of 4\n"), std::string::npos)
        << gradients.out;
    EXPECT_TRUE(row(gradients.out, {"dome"}).empty());
}

// growth_measure's classes judge the departure either way: a run a tenth
// as strong as ssfpi is "between" (5 to 100 times), one a two-hundredth
// departs 100 times or more; lines with d= take it, older lines max(r,
// 1 / r).
TEST(GrowthMeasure, ClassesADepartureEitherWay) {
    TempDir d;
    const std::string table = d.file("M");
    const std::string tail = " judged=0 | mode=tomfwd oper=impfd | 8x1x8 d=10,10,10 f=5+1x1 Hz constant 2000-2000\n";
    std::ofstream(table) << "seed=1 kw=finished r=0.1 rc=0.1" << tail << "seed=2 kw=finished r=0.5 rc=0.5 d=200 dc=200"
                         << tail << "seed=3 kw=finished r=1.2 rc=1.2" << tail;
    const auto r = script("growth_measure.sh", {"summary", table});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(row(r.out, {"healthy"}).at(0), "1") << r.out;
    EXPECT_EQ(row(r.out, {"between"}).at(0), "1");
    EXPECT_EQ(row(r.out, {"departure"}).at(0), "1");
}

// families=gradient draws, from the seed, linear gradients and tanh ramps
// in 2-D and 3-D on grids that keep the grid advice, with a contrast
// within the range asked, every keyword at 40 references, and a plane wave
// on both sides that dips as the survey says at the taper's peak and
// vanishes at the grid's edges.
TEST(GrowthSurvey, GradientFamilyDrawsAdvisedSurveys) {
    std::set<std::string> seen;
    for (int seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed=" + std::to_string(seed));
        TempDir d;
        testsupport::ChildOptions opt;
        opt.cwd = d.path();
        const auto r = testsupport::run_program(
            WEMVA_GROWTH_SURVEY,
            {"growth_survey", "survey=sweep", "families=gradient", "contrast=1.2-1.8", "seed=" + std::to_string(seed),
             "csou=csou.H", "crec=crec.H", "bvel=bvel.H", "dvel=dvel.H", "dimg=dimg.H", "bimgh0=bimgh0.H",
             "datapath=" + d.path() + "/"},
            opt);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto out = lines(r.out);
        ASSERT_EQ(out.size(), 2u) << r.out;
        const std::string words = r.out.substr(0, r.out.find('\n'));
        EXPECT_NE(words.find("nvrf=40 "), std::string::npos) << words;
        EXPECT_NE(words.find(" comsou=y "), std::string::npos) << words;

        int nx = 0, ny = 0, nz = 0, nw = 0;
        double dx = 0, dy = 0, dz = 0, fo = 0, fd = 0, vlo = 0, vhi = 0, dip = -1;
        char family[32] = {};
        ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find('\n') + 1,
                              "%dx%dx%d d=%lf,%lf,%lf f=%lf+%dx%lf Hz %31s %lf-%lf class 0 dip %lf", &nx, &ny, &nz,
                              &dx, &dy, &dz, &fo, &nw, &fd, family, &vlo, &vhi, &dip),
                  13)
            << r.out;
        seen.insert(std::string(family) + (ny > 1 ? " 3-D" : " 2-D"));
        EXPECT_GE(vhi / vlo, 1.2 * (1 - 1e-5));
        EXPECT_LE(vhi / vlo, 1.8 * (1 + 1e-5));
        EXPECT_GE(dip, 0.0);
        EXPECT_LE(dip, 60.0);
        // The grid advice: lateral steps from a twentieth of the longest
        // wavelength to half the shortest, the depth step at most half of them.
        const double fmax = fo + (nw - 1) * fd;
        EXPECT_GE(dx, vhi / fo / 20 * (1 - 1e-5));
        EXPECT_LE(dx, vlo / fmax / 2 * (1 + 1e-5));
        EXPECT_LE(dz, dx / 2 * (1 + 1e-5));
        if (ny > 1) {
            EXPECT_EQ(dy, dx);
        }

        const std::vector<float> v = testsupport::from_be(read_file(d.file("bvel.H@")));
        ASSERT_EQ(v.size(), static_cast<std::size_t>(nx) * ny * nz);
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        EXPECT_GE(*lo, vlo * (1 - 1e-5));
        EXPECT_LE(*hi, vhi * (1 + 1e-5));
        EXPECT_GT(*hi - *lo, 0.8 * (vhi - vlo));
        // Smooth: neighbours differ by far less than the contrast, and every
        // depth slice is the first.
        for (int iz = 0; iz < nz; ++iz)
            for (int i = 0; i < nx * ny; ++i) ASSERT_EQ(v[static_cast<std::size_t>(iz) * nx * ny + i], v[i]);
        for (int i = 0; i + 1 < nx; ++i) EXPECT_LT(std::abs(v[i + 1] - v[i]), 0.25 * (vhi - vlo));

        // The source: the same as the receivers' data; at the taper's peak
        // the phase steps across the gradient as a wave dipping `dip`
        // degrees at the slowest velocity; small at the grid's edges.
        const std::string sou = read_file(d.file("csou.H@"));
        EXPECT_EQ(sou, read_file(d.file("crec.H@")));
        const std::vector<float> s = testsupport::from_be(sou);
        ASSERT_EQ(s.size(), 2u * nx * ny * nw);
        auto at = [&](int ix, int iy, int iw) {
            const std::size_t k = 2 * (static_cast<std::size_t>(iw) * nx * ny + static_cast<std::size_t>(iy) * nx + ix);
            return std::complex<double>(s[k], s[k + 1]);
        };
        int px = 0, py = 0;
        for (int iy = 0; iy < ny; ++iy)
            for (int ix = 0; ix < nx; ++ix)
                if (std::abs(at(ix, iy, 0)) > std::abs(at(px, py, 0))) px = ix, py = iy;
        const double peak = std::abs(at(px, py, 0));
        EXPECT_NEAR(peak, 1.0, 0.1);
        for (int i = 0; i < std::max(nx, ny); ++i) {
            const int ix = std::min(i, nx - 1), iy = std::min(i, ny - 1);
            EXPECT_LT(std::abs(at(0, iy, 0)), 0.05 * peak);
            EXPECT_LT(std::abs(at(nx - 1, iy, 0)), 0.05 * peak);
            if (ny > 1) {
                EXPECT_LT(std::abs(at(ix, 0, 0)), 0.05 * peak);
                EXPECT_LT(std::abs(at(ix, ny - 1, 0)), 0.05 * peak);
            }
        }
        const int ix0 = std::clamp(px, 1, nx - 2), iy0 = ny > 1 ? std::clamp(py, 1, ny - 2) : 0;
        auto step = [&](int ax, int ay) {
            return std::arg(at(ix0 + ax, iy0 + ay, 0) / at(ix0, iy0, 0)) / (2 * std::numbers::pi * fo * dx);
        };
        const double p = std::hypot(step(1, 0), ny > 1 ? step(0, 1) : 0.0);
        EXPECT_NEAR(std::asin(std::min(1.0, p * vlo)) * 180 / std::numbers::pi, dip, 0.5);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"gradient 2-D", "gradient 3-D", "ramp 2-D", "ramp 3-D"}));
}

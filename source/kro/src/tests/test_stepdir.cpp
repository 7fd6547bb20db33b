// Whole stepdir runs on small cubes in a temporary directory: the data byte
// for byte against the update rules, the histories, the refusals.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base_ompwait_mod.h"
#include "child.h"
#include "program_starts.h"
#include "xdr_floats.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::be_floats;
using testsupport::from_be;
using testsupport::write_file;

namespace {

const std::string kStepdir = std::string(WEMVA_TEST_BIN_DIR) + "/stepdir";

using Cube = std::vector<float>;

constexpr int kNx = 4, kNy = 3, kNz = 5;
constexpr std::size_t kN = kNx * kNy * kNz;

// Reproducible values in [-2, 2) with a few exact zeros of both signs.
Cube values(std::uint32_t seed) {
    Cube c(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        seed = seed * 1664525u + 1013904223u;
        c[i] = static_cast<float>(seed >> 8) / 4194304.0f - 2.0f;
    }
    c[3] = 0.0f;
    c[17] = -0.0f;
    return c;
}

const std::string kAxes =
    "\t\tn1=4\n\t\td1=12.5\n\t\to1=-25\n"
    "\t\tn2=3\n\t\td2=10\n\t\to2=0\n"
    "\t\tn3=5\n\t\td3=5\n\t\to3=100\n";

// A data set: history name.H (the lines given, then its data file and
// format), data name.H@ holding bytes.
void put_set(const TempDir& d, const std::string& name, const std::string& bytes, const std::string& lines,
             const std::string& format) {
    write_file(d.file(name + ".H@"), bytes);
    write_file(d.file(name + ".H"), lines + "\t\tin=\"" + d.file(name + ".H@") + "\"\n\t\tdata_format=\"" +
                                        format + "\"\n");
}

// A cube data set: history name.H (axes given, then its data file), data
// name.H@ as xdr_float.
void put_cube(const TempDir& d, const std::string& name, const Cube& c,
              const std::string& axes = kAxes) {
    put_set(d, name, be_floats(c), axes, "xdr_float");
}

// Samples as they lie in memory: the data of "native_float" and "tmc_float".
std::string native_floats(const Cube& c) {
    return std::string(reinterpret_cast<const char*>(c.data()), c.size() * sizeof(float));
}

std::string data(const TempDir& d, const std::string& name) { return read_file(d.file(name + ".H@")); }

// stepdir in d with datapath d/; limit caps the size of every file written.
ChildResult stepdir(const TempDir& d, std::vector<std::string> args, std::optional<long long> limit = {}) {
    args.insert(args.begin(), "stepdir");
    args.push_back("datapath=" + d.path() + "/");
    ChildOptions opt;
    opt.cwd = d.path();
    opt.unset_env = {"DATAPATH"};
    opt.file_size_limit = limit;
    return run_program(kStepdir, args, opt);
}

const std::vector<std::string> kCgTags = {"method=cgstep", "grdo=go.H", "grdp=gp.H", "srch=s.H"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// The steepest-descent direction: 0 - g in single precision.
Cube sd_rule(const Cube& g) {
    Cube s(g.size());
    for (std::size_t i = 0; i < g.size(); ++i) s[i] = 0.0f - g[i];
    return s;
}

// The conjugate-gradient factor: sums in double over the samples in file
// order, the difference in single precision.
double cg_factor(const Cube& go, const Cube& gp, bool restart) {
    if (restart) return 0.0;
    double num = 0.0, den = 0.0;
    for (std::size_t i = 0; i < go.size(); ++i) {
        const float diff = gp[i] - go[i];
        num += static_cast<double>(gp[i]) * static_cast<double>(diff);
        den += static_cast<double>(go[i]) * static_cast<double>(go[i]);
    }
    const double beta = num / (den + 2.220446049250313e-16);
    return std::isnan(beta) ? 0.0 : std::max(beta, 0.0);
}

Cube cg_rule(const Cube& gp, const Cube& s, double beta) {
    Cube out(gp.size());
    for (std::size_t i = 0; i < gp.size(); ++i)
        out[i] = static_cast<float>(static_cast<double>(0.0f - gp[i]) + static_cast<double>(s[i]) * beta);
    return out;
}

// What a run appended to a history: the library's title line (program, user,
// date) and then the lines returned.
std::string appended_after_title(const std::string& before, const std::string& after) {
    EXPECT_EQ(after.substr(0, before.size()), before);
    const std::string tail = after.substr(before.size());
    EXPECT_EQ(tail.rfind("\n\nstepdir:   ", 0), 0u) << tail;
    return tail.substr(tail.find('\n', 2) + 1);
}

}  // namespace

// Steepest descent, by default and by name: the axes of "grdo" go into the
// new history of "srch", the negated gradient into its data (zeros as +0).
TEST(Stepdir, SteepestDescentWritesNegatedGradientAndAxes) {
    const Cube g = values(7);
    for (const std::vector<std::string>& method : {std::vector<std::string>{}, {"method=sdstep"}}) {
        TempDir d;
        put_cube(d, "g", g);
        auto r = stepdir(d, with({"grdo=g.H", "srch=s.H"}, method));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(data(d, "s") == be_floats(sd_rule(g)));
        const Cube s = from_be(data(d, "s"));
        EXPECT_EQ(std::signbit(s[3]), false);
        EXPECT_EQ(std::signbit(s[17]), false);
        EXPECT_EQ(appended_after_title("", read_file(d.file("s.H"))),
                  kAxes + "\t\tsets next: in=\"" + d.file("s.H@") + "\"\n\t\tdata_format=\"xdr_float\"\n");
        // The gradient is only read; "grdp" is not opened.
        EXPECT_TRUE(data(d, "g") == be_floats(g));
        EXPECT_EQ(access(d.file("grdp").c_str(), F_OK), -1);
    }
}

TEST(Stepdir, SteepestDescentOfZerosGivesPositiveZeros) {
    TempDir d;
    Cube z(kN, 0.0f);
    for (std::size_t i = 0; i < kN; i += 2) z[i] = -0.0f;
    put_cube(d, "g", z);
    ASSERT_EQ(stepdir(d, {"grdo=g.H", "srch=s.H"}).status, 0);
    EXPECT_EQ(data(d, "s"), std::string(4 * kN, '\0'));
}

// One conjugate-gradient step per case: "srch" gets -grdp + beta*srch, "grdo"
// a copy of "grdp", "grdp" stays; no axes are written into any history.
TEST(Stepdir, ConjugateGradientStep) {
    struct Case {
        const char* name;
        Cube go, gp, s;
        bool restart;
        double beta;  // the factor the case stands for; -1: some positive factor
    };
    const Cube g1 = values(11), g2 = values(12), s0 = values(13);
    Cube g1_scaled(kN), g_neg(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        g1_scaled[i] = 3.0f * g1[i];  // num = 6 sum g^2 > 0
        g_neg[i] = 0.5f * g1[i];      // num = -0.25 sum g^2 < 0
    }
    Cube g_inf = g1, g_nan = g1;
    g_inf[9] = std::numeric_limits<float>::infinity();
    g_nan[9] = std::numeric_limits<float>::quiet_NaN();
    Cube tiny(kN), huge(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        tiny[i] = s0[i] * 1e-20f;
        huge[i] = s0[i] * 1e12f;
    }
    // 1 - (-2^-30) rounds to 1 in single precision: num is exactly 1 - 1 = 0
    // (widened before the subtraction it would be 2^-30).
    Cube round_o(kN, 0.0f), round_p(kN, 0.0f);
    round_p[0] = 1.0f;
    round_o[0] = std::ldexp(-1.0f, -30);
    round_p[1] = 1.0f;
    round_o[1] = 2.0f;
    const std::vector<Case> cases = {
        {"independent gradients", g1, g2, s0, false, -1.0},
        {"grown gradient", g1, g1_scaled, s0, false, -1.0},
        {"restart", g1, g1_scaled, s0, true, 0.0},
        {"grdp equals grdo", g1, g1, s0, false, 0.0},
        {"negative num", g1, g_neg, s0, false, 0.0},
        {"not a number", g_inf, g1_scaled, s0, false, 0.0},
        {"NaN in the previous gradient", g_nan, g1_scaled, s0, false, 0.0},
        {"difference in single precision", round_o, round_p, huge, false, 0.0},
        // den = 0: beta = num * 2^52.
        {"grdo zero", Cube(kN, 0.0f), g2, tiny, false, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        put_cube(d, "go", c.go);
        put_cube(d, "gp", c.gp);
        put_cube(d, "s", c.s);
        const std::string hgo = read_file(d.file("go.H")), hgp = read_file(d.file("gp.H")),
                          hs = read_file(d.file("s.H"));
        auto r = stepdir(d, with(kCgTags, {c.restart ? "rstart=y" : "rstart=n"}));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");

        const double beta = cg_factor(c.go, c.gp, c.restart);
        if (c.beta >= 0.0) {
            EXPECT_EQ(beta, c.beta);
        } else {
            EXPECT_GT(beta, 0.0);
        }
        if (std::string(c.name) == "grdo zero") {
            double num = 0.0;
            for (float v : c.gp) num += static_cast<double>(v) * v;
            EXPECT_EQ(beta, num * 4503599627370496.0);
        }
        const Cube want = cg_rule(c.gp, c.s, beta);
        if (beta == 0.0) {
            EXPECT_TRUE(be_floats(want) == be_floats(sd_rule(c.gp)));
        }
        EXPECT_TRUE(data(d, "s") == be_floats(want));
        EXPECT_TRUE(data(d, "go") == be_floats(c.gp));
        EXPECT_TRUE(data(d, "gp") == be_floats(c.gp));

        const std::string data_lines = "\t\tdata_format=\"xdr_float\"\n";
        EXPECT_EQ(appended_after_title(hs, read_file(d.file("s.H"))),
                  "\t\tsets next: in=\"" + d.file("s.H@") + "\"\n" + data_lines);
        EXPECT_EQ(appended_after_title(hgo, read_file(d.file("go.H"))),
                  "\t\tsets next: in=\"" + d.file("go.H@") + "\"\n" + data_lines);
        EXPECT_EQ(read_file(d.file("gp.H")), hgp);
    }
}

// The sizes come from "grdo": histories of "grdp" and "srch" without axes
// are taken as its shape, and only their first nx*ny*nz samples take part.
TEST(Stepdir, ConjugateGradientUsesTheSizesOfGrdo) {
    TempDir d;
    const Cube go = values(21), gp = values(22), s = values(23);
    Cube gp_long = gp, s_long = s;
    gp_long.push_back(1000.0f);
    s_long.push_back(-1000.0f);
    put_cube(d, "go", go);
    put_cube(d, "gp", gp_long, "\t\tn4=1\n");
    put_cube(d, "s", s_long, "");
    ASSERT_EQ(stepdir(d, kCgTags).status, 0);
    Cube want = cg_rule(gp, s, cg_factor(go, gp, false));
    want.push_back(-1000.0f);
    EXPECT_TRUE(data(d, "s") == be_floats(want));
    EXPECT_TRUE(data(d, "go") == be_floats(gp));
}

// A steepest-descent start and two conjugate-gradient steps, each with the new
// gradient written into "grdp": the second step finds the first step's
// "grdp" in "grdo" and the first step's direction in "srch".
TEST(Stepdir, StepsInARowCarryGradientAndDirection) {
    TempDir d;
    const Cube g0 = values(31), g1 = values(32), g2 = values(33);
    put_cube(d, "go", g0);
    ASSERT_EQ(stepdir(d, {"grdo=go.H", "srch=s.H"}).status, 0);
    const Cube s0 = sd_rule(g0);

    put_cube(d, "gp", g1);
    ASSERT_EQ(stepdir(d, kCgTags).status, 0);
    const Cube s1 = cg_rule(g1, s0, cg_factor(g0, g1, false));
    ASSERT_TRUE(data(d, "s") == be_floats(s1));

    put_cube(d, "gp", g2);
    ASSERT_EQ(stepdir(d, kCgTags).status, 0);
    const double beta2 = cg_factor(g1, g2, false);
    EXPECT_NE(beta2, cg_factor(g0, g2, false));
    EXPECT_TRUE(data(d, "s") == be_floats(cg_rule(g2, s1, beta2)));
    EXPECT_TRUE(data(d, "go") == be_floats(g2));
    // The axes went into the history of "srch" once, by the first run.
    const std::string hs = read_file(d.file("s.H"));
    EXPECT_EQ(hs.find("n1="), hs.rfind("n1="));
}

// A missing axis entry of "grdo" (or no "grdo" at all) ends the run before
// any cube is read or written.
TEST(Stepdir, MissingAxisOfGrdoIsFatal) {
    struct Case {
        std::string key;
        std::string axes;  // "grdo" history; "-" for no history at all
    };
    auto without = [](const std::string& key) {
        std::string a = kAxes;
        const std::size_t at = a.find("\t\t" + key + "=");
        a.erase(at, a.find('\n', at) - at + 1);
        return a;
    };
    const std::vector<Case> cases = {
        {"n1", without("n1")}, {"d2", without("d2")}, {"o3", without("o3")}, {"n1", "-"}};
    for (const char* method : {"method=sdstep", "method=cgstep"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(method) + " " + c.key + " " + (c.axes == "-" ? "absent" : ""));
            TempDir d;
            const Cube s = values(41), gp = values(42);
            put_cube(d, "s", s);
            put_cube(d, "gp", gp);
            if (c.axes != "-") put_cube(d, "go", values(43), c.axes);
            const std::string hs = read_file(d.file("s.H"));
            auto r = stepdir(d, {method, "grdo=go.H", "grdp=gp.H", "srch=s.H"});
            std::string msg = "stepdir: missing history value: " + c.key + std::string(126, ' ') + " from file: grdo\n";
            if (c.axes == "-") msg += "history \"go.H\" of tag grdo did not exist\n";
            EXPECT_EQ(r.status, 23);
            EXPECT_EQ(r.err, msg);
            EXPECT_EQ(r.out, msg);
            EXPECT_TRUE(data(d, "s") == be_floats(s));
            EXPECT_EQ(read_file(d.file("s.H")), hs);
            EXPECT_TRUE(data(d, "gp") == be_floats(gp));
        }
    }
}

// A "grdo" whose history did not exist (opened for update, it is created
// empty, and removed again) or was empty: the missing first axis, then a line
// naming the history and saying which, exactly; nothing is left behind or
// changed.
TEST(Stepdir, AbsentOrEmptyGradientHistoryIsNamed) {
    const struct {
        const char* grdo;
        std::string why;
    } cases[] = {
        {"nog.H", "history \"nog.H\" of tag grdo did not exist"},
        {"empty.H", "history \"empty.H\" of tag grdo was empty"},
    };
    for (const char* method : {"method=sdstep", "method=cgstep"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(method) + " " + c.grdo);
            TempDir d;
            const Cube s = values(44);
            put_cube(d, "s", s);
            put_cube(d, "gp", values(45));
            write_file(d.file("empty.H"), "");
            auto r = stepdir(d, {method, std::string("grdo=") + c.grdo, "grdp=gp.H", "srch=s.H"});
            const std::string msg = "stepdir: missing history value: n1" + std::string(126, ' ') +
                                    " from file: grdo\n" + c.why + "\n";
            EXPECT_EQ(r.status, 23);
            EXPECT_EQ(r.err, msg);
            EXPECT_EQ(r.out, msg);
            EXPECT_EQ(access(d.file("nog.H").c_str(), F_OK), -1);
            EXPECT_EQ(read_file(d.file("empty.H")), "");
            EXPECT_TRUE(data(d, "s") == be_floats(s));
        }
    }
}

// A gradient shorter than the cube of "grdo", or an absent "grdp" (opened for
// update, so created empty for the run), is refused (status 3) before any
// cube is read, naming both data sets and the history that did not exist;
// every file stays and the history the run created goes again.
TEST(Stepdir, ShortOrAbsentGradientIsFatalAndChangesNothing) {
    for (const bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "absent grdp" : "short grdp");
        TempDir d;
        const Cube go = values(51), s = values(52);
        Cube gp = values(53);
        gp.resize(kN - 1);
        put_cube(d, "go", go);
        if (!absent) put_cube(d, "gp", gp);
        put_cube(d, "s", s);
        const auto before = testsupport::files_in(d);
        const std::vector<std::string> no_grdp = {"method=cgstep", "grdo=go.H", "srch=s.H"};
        auto r = stepdir(d, absent ? no_grdp : kCgTags);
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, absent ? " ERROR: grdp holds 0 samples, fewer than the 60 (n1*n2*n3) of grdo\n"
                                  " history \"grdp\" of tag grdp did not exist\n"
                                : " ERROR: grdp holds 59 samples, fewer than the 60 (n1*n2*n3) of grdo\n");
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(testsupport::files_in(d) == before);
    }
}

// "grdp" and "srch" whose histories give another n1, n2 or n3 than "grdo",
// whose data hold fewer samples, or whose history had no text (so no data,
// whatever file lies where the data path puts them): refused (status 3)
// before any cube is read, naming both data sets; every file stays byte for
// byte.
TEST(Stepdir, ConjugateGradientRefusesCubesOfAnotherShape) {
    auto axes = [](const std::string& from, const std::string& to) {
        std::string a = kAxes;
        a.replace(a.find(from), from.size(), to);
        return a;
    };
    struct Case {
        const char* what;
        std::string gp_axes, s_axes;  // "-": no history at all, "": an empty one
        std::size_t gp_n, s_n;        // samples of their data
        std::string err;
    };
    const std::vector<Case> cases = {
        {"n1 of grdp", axes("n1=4", "n1=5"), kAxes, 75, kN,
         " ERROR: n1 of grdp is 5, n1 of grdo is 4: the cubes must have one shape\n"},
        {"n2 of grdp, data long enough", axes("n2=3", "n2=1"), kAxes, kN, kN,
         " ERROR: n2 of grdp is 1, n2 of grdo is 3: the cubes must have one shape\n"},
        {"n3 of srch", kAxes, axes("n3=5", "n3=6"), kN, 72,
         " ERROR: n3 of srch is 6, n3 of grdo is 5: the cubes must have one shape\n"},
        {"short srch without axes", kAxes, "\t\tlabel1=\"x\"\n", kN, kN - 12,
         " ERROR: srch holds 48 samples, fewer than the 60 (n1*n2*n3) of grdo\n"},
        {"empty history of srch", kAxes, "", kN, 0,
         " ERROR: srch holds 0 samples, fewer than the 60 (n1*n2*n3) of grdo\n"
         " history \"s.H\" of tag srch was empty\n"},
        {"no history of grdp", "-", kAxes, 0, kN,
         " ERROR: grdp holds 0 samples, fewer than the 60 (n1*n2*n3) of grdo\n"
         " history \"gp.H\" of tag grdp did not exist\n"},
        {"empty history of srch beside a data file", kAxes, "", kN, kN,
         " ERROR: srch holds 0 samples, fewer than the 60 (n1*n2*n3) of grdo\n"
         " history \"s.H\" of tag srch was empty\n"},
        {"no history of grdp beside a data file", "-", kAxes, kN, kN,
         " ERROR: grdp holds 0 samples, fewer than the 60 (n1*n2*n3) of grdo\n"
         " history \"gp.H\" of tag grdp did not exist\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        put_cube(d, "go", values(111));
        auto put = [&](const char* name, const std::string& axes, std::size_t n, std::uint32_t seed) {
            Cube v = values(seed);
            v.resize(n, 0.5f);
            if (axes.empty()) write_file(d.file(std::string(name) + ".H"), "");
            if (axes.empty() || axes == "-") {
                if (n > 0) write_file(d.file(std::string(name) + ".H@"), be_floats(v));
                return;
            }
            put_cube(d, name, v, axes);
        };
        put("gp", c.gp_axes, c.gp_n, 112);
        put("s", c.s_axes, c.s_n, 113);
        const auto before = testsupport::files_in(d);
        for (const char* rstart : {"rstart=n", "rstart=y"}) {
            auto r = stepdir(d, with(kCgTags, {rstart}));
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(testsupport::files_in(d) == before);
        }
    }
}

namespace {

// A data set of a refusal case: history lines after the axes of the test's
// cube, its data format and the samples of its data; or no data set.
struct Set {
    std::string lines = "";
    std::string format = "xdr_float";
    std::size_t n = kN;
    bool exists = true;
};

struct Refusal {
    const char* what;
    bool cg;        // cgstep (both restart values), else sdstep
    Set go, gp, s;  // gp only with cgstep
    std::string err;
};

// Each case in a fresh directory: status 3 with exactly its message on the
// error stream, nothing on the output, and every file byte for byte as it was
// (a history the run created for "srch" goes again).
void expect_refused(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        auto put = [&](const char* name, const Set& set, std::uint32_t seed) {
            if (!set.exists) return;
            Cube v = values(seed);
            v.resize(set.n, 0.5f);
            put_set(d, name, be_floats(v), kAxes + set.lines, set.format);
        };
        put("go", c.go, 131);
        if (c.cg) put("gp", c.gp, 132);
        put("s", c.s, 133);
        const auto before = testsupport::files_in(d);
        const std::vector<std::vector<std::string>> runs =
            c.cg ? std::vector<std::vector<std::string>>{with(kCgTags, {"rstart=n"}), with(kCgTags, {"rstart=y"})}
                 : std::vector<std::vector<std::string>>{{"grdo=go.H", "srch=s.H"},
                                                         {"method=sdstep", "grdo=go.H", "srch=s.H"}};
        for (const auto& args : runs) {
            auto r = stepdir(d, args);
            EXPECT_EQ(r.status, 3);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(testsupport::files_in(d) == before);
        }
    }
}

const Set kNone = {.exists = false};

}  // namespace

// Every cube is real single precision: a "grdo", "grdp" or "srch" whose
// history gives another element size (complex 8 bytes, 2 bytes), or a data
// format that does not hold 4-byte floats, is refused (status 3) before
// anything is written, naming the tag and what it holds. The first data set
// at fault in the order grdo, grdp, srch is named; of one data set, its
// element size before its format. With sdstep the history of an existing
// "srch" would keep its entry beside the new real cube: refused too.
TEST(Stepdir, DataOtherThanFourByteRealsAreRefused) {
    const std::string complex = "\t\tesize=8\n";
    const std::vector<Refusal> cases = {
        {"complex grdp", true, {}, {.lines = complex, .n = 2 * kN}, {},
         " ERROR: grdp has esize = 8 but is read as real samples of 4 bytes\n"},
        {"grdp of 2-byte elements", true, {}, {.lines = "\t\tesize=2\n"}, {},
         " ERROR: grdp has esize = 2 but is read as real samples of 4 bytes\n"},
        {"complex grdp with too few samples for reals", true, {}, {.lines = complex, .n = kN - 1}, {},
         " ERROR: grdp has esize = 8 but is read as real samples of 4 bytes\n"},
        {"grdp of integers", true, {}, {.format = "xdr_int"}, {},
         " ERROR: grdp has data_format = \"xdr_int\" but is read as real samples of 4 bytes (xdr_float, "
         "native_float or tmc_float)\n"},
        {"complex grdo, cgstep", true, {.lines = complex, .n = 2 * kN}, {}, {},
         " ERROR: grdo has esize = 8 but is read as real samples of 4 bytes\n"},
        {"complex srch, cgstep", true, {}, {}, {.lines = complex, .n = 2 * kN},
         " ERROR: srch has esize = 8 but is read as real samples of 4 bytes\n"},
        {"srch of bytes, cgstep", true, {}, {}, {.format = "tmc_byte"},
         " ERROR: srch has data_format = \"tmc_byte\" but is read as real samples of 4 bytes (xdr_float, "
         "native_float or tmc_float)\n"},
        {"complex grdo, sdstep", false, {.lines = complex, .n = 2 * kN}, {}, kNone,
         " ERROR: grdo has esize = 8 but is read as real samples of 4 bytes\n"},
        {"grdo of bytes, sdstep", false, {.format = "native_byte"}, {}, kNone,
         " ERROR: grdo has data_format = \"native_byte\" but is read as real samples of 4 bytes (xdr_float, "
         "native_float or tmc_float)\n"},
        {"grdo of figra, sdstep", false, {.format = "figra"}, {}, kNone,
         " ERROR: grdo has data_format = \"figra\" but is read as real samples of 4 bytes (xdr_float, "
         "native_float or tmc_float)\n"},
        {"grdo of xdr bytes, sdstep", false, {.format = "xdr_byte"}, {}, kNone,
         " ERROR: grdo has data_format = \"xdr_byte\" but is read as real samples of 4 bytes (xdr_float, "
         "native_float or tmc_float)\n"},
        {"previous srch complex, sdstep", false, {}, {}, {.lines = complex, .n = 2 * kN},
         " ERROR: srch has esize = 8 but is written as real samples of 4 bytes\n"},
        {"previous srch of integers, sdstep", false, {}, {}, {.format = "xdr_int"},
         " ERROR: srch has data_format = \"xdr_int\" but is written as real samples of 4 bytes (xdr_float, "
         "native_float or tmc_float)\n"},
        {"complex grdo and grdp", true, {.lines = complex, .n = 2 * kN}, {.lines = complex, .n = 2 * kN}, {},
         " ERROR: grdo has esize = 8 but is read as real samples of 4 bytes\n"},
        {"grdp of integers, complex srch", true, {}, {.format = "xdr_int"}, {.lines = complex, .n = 2 * kN},
         " ERROR: grdp has data_format = \"xdr_int\" but is read as real samples of 4 bytes (xdr_float, "
         "native_float or tmc_float)\n"},
        {"complex grdp of integers", true, {}, {.lines = complex, .format = "xdr_int", .n = 2 * kN}, {},
         " ERROR: grdp has esize = 8 but is read as real samples of 4 bytes\n"},
        // The data set at fault comes before the shapes of the later ones.
        {"complex grdp, srch of another n1", true, {}, {.lines = complex, .n = 2 * kN},
         {.lines = "\t\tn1=5\n", .n = 75},
         " ERROR: grdp has esize = 8 but is read as real samples of 4 bytes\n"},
        {"grdp of another n1, complex srch", true, {}, {.lines = "\t\tn1=5\n", .n = 75},
         {.lines = complex, .n = 2 * kN},
         " ERROR: n1 of grdp is 5, n1 of grdo is 4: the cubes must have one shape\n"},
    };
    expect_refused(cases);
}

// stepdir works on one 3-D cube: a "grdo", "grdp" or "srch" whose history
// gives an axis beyond the third of a length other than 1 (a data set of
// several cubes, or of none) is refused (status 3) before anything is
// written, naming the tag and the axis; first the element size and format of
// a data set, then its axes, data set by data set in the order grdo, grdp,
// srch. With sdstep the history of an existing "srch" would keep its n4
// beside the new n1, n2, n3: refused too.
TEST(Stepdir, DataSetsOfMoreThanOneCubeAreRefused) {
    const std::string two = "\t\tn4=2\n";
    const std::vector<Refusal> cases = {
        {"grdo of two cubes, sdstep", false, {.lines = two, .n = 2 * kN}, {}, kNone,
         " ERROR: grdo has n4 = 2 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"all three of two cubes, cgstep", true, {.lines = two, .n = 2 * kN}, {.lines = two, .n = 2 * kN},
         {.lines = two, .n = 2 * kN},
         " ERROR: grdo has n4 = 2 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"grdp of two cubes", true, {}, {.lines = two, .n = 2 * kN}, {},
         " ERROR: grdp has n4 = 2 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"srch of three cubes", true, {}, {}, {.lines = "\t\tn4=3\n", .n = 3 * kN},
         " ERROR: srch has n4 = 3 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"grdp of no cube", true, {}, {.lines = "\t\tn4=0\n"}, {},
         " ERROR: grdp has n4 = 0 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"n5 of grdp after a unit n4", true, {}, {.lines = "\t\tn4=1\n\t\tn5=2\n", .n = 2 * kN}, {},
         " ERROR: grdp has n5 = 2 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"n5 of grdo without n4, sdstep", false, {.lines = "\t\tn5=2\n", .n = 2 * kN}, {}, kNone,
         " ERROR: grdo has n5 = 2 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"n12 of srch, cgstep", true, {}, {}, {.lines = "\t\tn12=2\n", .n = 2 * kN},
         " ERROR: srch has n12 = 2 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"n4 given twice, the later one wins", true, {}, {.lines = "\t\tn4=1\n\t\tn4=2\n", .n = 2 * kN}, {},
         " ERROR: grdp has n4 = 2 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"previous srch of two cubes, sdstep", false, {}, {}, {.lines = two, .n = 2 * kN},
         " ERROR: srch has n4 = 2 but is written as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"grdo of two cubes, complex grdp", true, {.lines = two, .n = 2 * kN}, {.lines = "\t\tesize=8\n"}, {},
         " ERROR: grdo has n4 = 2 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
        {"complex grdp of two cubes", true, {}, {.lines = "\t\tesize=8\n" + two, .n = 4 * kN}, {},
         " ERROR: grdp has esize = 8 but is read as real samples of 4 bytes\n"},
        {"grdp of two cubes, short srch", true, {}, {.lines = two, .n = 2 * kN}, {.n = kN - 1},
         " ERROR: grdp has n4 = 2 but is read as one 3-D cube: its axes beyond the third have to be 1\n"},
    };
    expect_refused(cases);
}

// An element size or an axis length whose text is not a whole number is
// refused (status 3) before anything is written, with its text as the
// history gives it: a repeat count ("2x" would be two zeros), a hexadecimal
// or decimal fraction, letters. An element size of 0 is none of 4.
TEST(Stepdir, EntriesThatAreNotWholeNumbersAreRefused) {
    const auto not_whole = [](const char* tag, const char* key, const char* text) {
        return " ERROR: " + std::string(tag) + " has " + key + " = \"" + text + "\", which is not a whole number\n";
    };
    const std::vector<Refusal> cases = {
        {"n4=2x of grdo, sdstep", false, {.lines = "\t\tn4=2x\n"}, {}, kNone, not_whole("grdo", "n4", "2x")},
        {"n4=abc of grdo, sdstep", false, {.lines = "\t\tn4=abc\n"}, {}, kNone, not_whole("grdo", "n4", "abc")},
        {"n4=1.5 of grdp", true, {}, {.lines = "\t\tn4=1.5\n"}, {}, not_whole("grdp", "n4", "1.5")},
        {"n7 of srch, cgstep", true, {}, {}, {.lines = "\t\tn7=\"1 \"\n"}, not_whole("srch", "n7", "1 ")},
        {"previous srch, sdstep", false, {}, {}, {.lines = "\t\tn99=+\n"}, not_whole("srch", "n99", "+")},
        {"esize=8x of grdo, sdstep", false, {.lines = "\t\tesize=8x\n"}, {}, kNone,
         not_whole("grdo", "esize", "8x")},
        {"esize=0x8 of grdp", true, {}, {.lines = "\t\tesize=0x8\n"}, {}, not_whole("grdp", "esize", "0x8")},
        {"esize=4.5 of srch", true, {}, {}, {.lines = "\t\tesize=4.5\n"}, not_whole("srch", "esize", "4.5")},
        {"esize before the format", true, {.lines = "\t\tesize=4x\n", .format = "xdr_int"}, {}, {},
         not_whole("grdo", "esize", "4x")},
        {"format before an axis", true, {.lines = "\t\tn4=x\n", .format = "xdr_int"}, {}, {},
         " ERROR: grdo has data_format = \"xdr_int\" but is read as real samples of 4 bytes (xdr_float, "
         "native_float or tmc_float)\n"},
        {"axes in ascending order", false, {.lines = "\t\tn5=2\n\t\tn4=1x\n"}, {}, kNone,
         not_whole("grdo", "n4", "1x")},
        {"n1=4x of grdo, sdstep", false, {.lines = "\t\tn1=4x\n"}, {}, kNone, not_whole("grdo", "n1", "4x")},
        {"n3=1.5 of grdp", true, {}, {.lines = "\t\tn3=1.5\n"}, {}, not_whole("grdp", "n3", "1.5")},
        {"esize=0 of grdo, sdstep", false, {.lines = "\t\tesize=0\n"}, {}, kNone,
         " ERROR: grdo has esize = 0 but is read as real samples of 4 bytes\n"},
        {"esize=-0 of srch, sdstep", false, {}, {}, {.lines = "\t\tesize=-0\n"},
         " ERROR: srch has esize = 0 but is written as real samples of 4 bytes\n"},
    };
    expect_refused(cases);
}

// A history without data_format holds xdr_float, the library's default: both
// methods read (and write) such data sets as big-endian floats.
TEST(Stepdir, HistoryWithoutDataFormatIsXdrFloat) {
    const Cube go = values(151), gp = values(152), s = values(153);
    const auto put = [](const TempDir& d, const std::string& name, const Cube& c, const std::string& more = "") {
        write_file(d.file(name + ".H@"), be_floats(c));
        write_file(d.file(name + ".H"), kAxes + more + "\t\tin=\"" + d.file(name + ".H@") + "\"\n");
    };
    {
        SCOPED_TRACE("cgstep");
        TempDir d;
        put(d, "go", go, "\t\tesize=+4\n\t\tn4=01\n");
        put(d, "gp", gp);
        put(d, "s", s);
        auto r = stepdir(d, kCgTags);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(data(d, "s") == be_floats(cg_rule(gp, s, cg_factor(go, gp, false))));
        EXPECT_TRUE(data(d, "go") == be_floats(gp));
    }
    {
        SCOPED_TRACE("sdstep");
        TempDir d;
        put(d, "go", go);
        auto r = stepdir(d, {"grdo=go.H", "srch=s.H"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(data(d, "s") == be_floats(sd_rule(go)));
    }
}

// What stays accepted: an esize of 4 given, unit axes beyond the third, and
// the formats of 4-byte floats (in memory order for "native_float" and
// "tmc_float"), each data set read and written in its own format.
TEST(Stepdir, FourByteRealsOfOneCubeAreAccepted) {
    const std::string unit = kAxes + "\t\tesize=4\n\t\tn4=1\n\t\tn5=1\n";
    const Cube go = values(141), gp = values(142), s = values(143);
    {
        SCOPED_TRACE("cgstep");
        TempDir d;
        put_set(d, "go", be_floats(go), unit, "xdr_float");
        put_set(d, "gp", native_floats(gp), unit, "native_float");
        put_set(d, "s", native_floats(s), unit, "tmc_float");
        auto r = stepdir(d, kCgTags);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(data(d, "s") == native_floats(cg_rule(gp, s, cg_factor(go, gp, false))));
        EXPECT_TRUE(data(d, "go") == be_floats(gp));
        EXPECT_TRUE(data(d, "gp") == native_floats(gp));
    }
    for (const bool previous : {false, true}) {
        SCOPED_TRACE(previous ? "sdstep onto a previous direction" : "sdstep");
        TempDir d;
        put_set(d, "go", native_floats(go), unit, "native_float");
        if (previous) put_set(d, "s", be_floats(s), unit, "xdr_float");
        auto r = stepdir(d, {"grdo=go.H", "srch=s.H"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(data(d, "s") == be_floats(sd_rule(go)));
        EXPECT_TRUE(data(d, "go") == native_floats(go));
    }
}

namespace {

// A sample as stepdir's messages show it.
std::string shown(double v) {
    if (std::isnan(v)) return "nan";
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// Position (x, y, z) of sample k of a cube of the test's shape.
std::string position(std::size_t k) {
    char b[64];
    std::snprintf(b, sizeof b, "(%zu, %zu, %zu)", k % kNx + 1, k / kNx % kNy + 1, k / (kNx * kNy) + 1);
    return b;
}

std::size_t first_not_finite(const Cube& c) {
    return static_cast<std::size_t>(
        std::find_if(c.begin(), c.end(), [](float v) { return !std::isfinite(v); }) - c.begin());
}

}  // namespace

// A new direction, or a gradient to be copied into "grdo", with a sample that
// is not finite in single precision stops the run (status 3) before "srch" or
// "grdo" is written, naming the data set and the sample: from finite
// gradients whose factor overflows the direction, and from NaN or Inf in any
// input that reaches the output. Every file stays byte for byte; a direction
// that did not exist is not left behind.
TEST(Stepdir, NonFiniteDirectionIsRefusedBeforeAnyWrite) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    Cube small = values(121);
    for (float& v : small) v *= 0.1f;
    struct Case {
        const char* what;
        bool cg, restart;
        Cube go, gp, s;
        std::size_t at;  // the sample changed: in s when in_s, else in the gradient read
        float value;
        bool in_s = false;
    };
    const std::vector<Case> cases = {
        {"sdstep, Inf in grdo", false, false, values(122), {}, {}, 7, inf},
        {"sdstep, NaN in grdo", false, false, values(122), {}, {}, 20, nan},
        // den below 1, num about 1e40: the factor overflows most samples.
        {"cgstep, 1e20 in grdp", true, false, small, values(123), values(124), 13, 1e20f},
        {"cgstep, 3.4e38 in grdp", true, false, values(125), values(123), values(124), 30, 3.4e38f},
        {"cgstep, NaN in grdp", true, false, values(125), values(123), values(124), 31, nan},
        {"cgstep, -Inf in grdp on restart", true, true, values(125), values(123), values(124), 2, -inf},
        {"cgstep, NaN in srch", true, false, values(125), values(123), values(124), 44, nan, true},
        // The factor 0 times the previous direction: Inf * 0 gives NaN.
        {"cgstep, Inf in srch on restart", true, true, values(125), values(123), values(124), 9, inf, true},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        Cube& changed = c.in_s ? c.s : (c.cg ? c.gp : c.go);
        changed[c.at] = c.value;
        put_cube(d, "go", c.go);
        if (c.cg) {
            put_cube(d, "gp", c.gp);
            put_cube(d, "s", c.s);
        }
        const auto before = testsupport::files_in(d);
        auto r = stepdir(d, c.cg ? with(kCgTags, {c.restart ? "rstart=y" : "rstart=n"})
                                 : std::vector<std::string>{"grdo=go.H", "srch=s.H"});
        std::string err;
        if (!c.cg) {
            const Cube want = sd_rule(c.go);
            const std::size_t k = first_not_finite(want);
            err = " ERROR: the new srch has sample " + position(k) + " = " + shown(want[k]) +
                  ", not finite in single precision (from grdo = " + shown(c.go[k]) + "); nothing is written\n";
        } else if (const std::size_t k = first_not_finite(c.gp); k < kN) {
            err = " ERROR: grdp, the gradient to become grdo, has sample " + position(k) + " = " + shown(c.gp[k]) +
                  ", not finite in single precision; nothing is written\n";
        } else {
            const double beta = cg_factor(c.go, c.gp, c.restart);
            const Cube want = cg_rule(c.gp, c.s, beta);
            const std::size_t j = first_not_finite(want);
            ASSERT_LT(j, kN);
            err = " ERROR: the new srch has sample " + position(j) + " = " + shown(want[j]) +
                  ", not finite in single precision (from grdp = " + shown(c.gp[j]) + ", srch = " + shown(c.s[j]) +
                  ", factor " + shown(beta) + "); nothing is written\n";
        }
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(testsupport::files_in(d) == before);
    }
}

// A run that stops while it writes (under a file-size limit, as a quota
// would stop it, or on a full device) leaves every file of the directory
// byte for byte as it was, a new "srch" absent and no copy behind: on the
// data of "srch" (a new one, or one over an earlier, smaller direction), on
// the history of "srch" before its data, on the history or the data of
// "grdo" once "srch" is written whole. The same run without the limit then
// gives the direction of the untouched files.
TEST(Stepdir, StopsWhileWritingLeaveEveryFileAsItWas) {
    // Cubes of 2400 bytes, larger than any history of the runs.
    std::string axes = kAxes;
    axes.replace(axes.find("n3=5"), 4, "n3=50");
    const auto cube = [](std::uint32_t seed) {
        Cube c;
        for (std::uint32_t k = 0; k < 10; ++k) {
            const Cube part = values(seed + k);
            c.insert(c.end(), part.begin(), part.end());
        }
        return c;
    };
    const Cube go = cube(161), gp = cube(171), s = cube(181);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
        std::string long_history = "";  // a history that the run's entries take past the limit
        std::string srch = "s";         // the direction's data set
        bool grdo_full = false;         // the data of "grdo" on a full device, no limit
    };
    const std::string data_error = "stepdir: info_rite() : I/O error, tag \"srch\"\n";
    const auto history_error = [](const char* name, const char* tag) {
        return std::string("stepdir: write_title: unable to write to output header ") + name + " for tag " + tag;
    };
    std::vector<Case> cases = {
        {"sdstep, data of srch", {"grdo=go.H", "srch=s.H"}, data_error},
        {"sdstep, data of a new srch", {"grdo=go.H", "srch=new.H"}, data_error, "", "new"},
    };
    for (const char* rstart : {"rstart=n", "rstart=y"}) {
        cases.push_back({"cgstep, history of srch", with(kCgTags, {rstart}), history_error("s.H", "srch"), "s"});
        cases.push_back({"cgstep, history of grdo", with(kCgTags, {rstart}), history_error("go.H", "grdo"), "go"});
    }
    if (access("/dev/full", W_OK) == 0)
        cases.push_back({"cgstep, data of grdo", with(kCgTags, {"rstart=y"}),
                         "stepdir: info_rite() : I/O error, tag \"grdo\"\n", "", "s", true});
    else
        std::cout << "no write error on the data of grdo: /dev/full cannot be written\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.args.back());
        const bool cg = c.args.front() == "method=cgstep";
        TempDir d;
        put_cube(d, "go", go, axes);
        put_cube(d, "gp", gp, axes);
        // The earlier direction of sdstep is smaller than the limit: it has
        // to be copied.
        if (cg)
            put_cube(d, "s", s, axes);
        else
            put_cube(d, "s", values(191));
        if (c.grdo_full) write_file(d.file("go.H"), axes + "\t\tin=\"/dev/full\"\n");
        std::optional<long long> limit = 1024;
        if (c.grdo_full) limit.reset();
        if (!c.long_history.empty()) {
            // 20 bytes short of the limit: the title of the run's entries
            // passes it.
            limit = 4096;
            const std::string h = d.file(c.long_history + ".H"), text = read_file(h);
            write_file(h, text + std::string(*limit - 21 - text.size(), '#') + "\n");
        }
        const auto before = testsupport::files_in(d);
        auto r = stepdir(d, c.args, limit);
        EXPECT_EQ(r.status, 23);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(testsupport::files_in(d) == before);
        if (c.grdo_full) continue;

        r = stepdir(d, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Cube want = cg ? cg_rule(gp, s, cg_factor(go, gp, c.args.back() == "rstart=y")) : sd_rule(go);
        EXPECT_TRUE(data(d, c.srch) == be_floats(want));
        EXPECT_TRUE(data(d, "go") == be_floats(cg ? gp : go));
    }
}

// Outputs in a directory that takes no new file: their copies and the
// run's journal cannot lie beside them, where a later run looks, so the run
// is refused with one line naming the directory, every file as before.
TEST(Stepdir, OutputsInADirectoryThatTakesNoNewFileAreRefused) {
    TempDir d;
    const std::string ro = d.file("ro"), tmp = d.file("tmp");
    // Made again where the child replays the test.
    mkdir(ro.c_str(), 0755);
    mkdir(tmp.c_str(), 0755);
    chmod(ro.c_str(), 0755);
    const Cube go = values(201), gp = values(211), s = values(221);
    put_cube(d, "ro/go", go);
    put_cube(d, "gp", gp);
    put_cube(d, "ro/s", s);
    ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
    ChildOptions opt;
    opt.cwd = d.path();
    opt.unset_env = {"DATAPATH"};
    opt.env["TMPDIR"] = tmp;
    const auto r = testsupport::run_child(
        [&] {
            // Root gives up writing where the permissions say no, for this
            // process and the program it becomes.
            if (!testsupport::obey_permissions(true)) return 90;
            if (open((ro + "/probe").c_str(), O_WRONLY | O_CREAT, 0644) >= 0 || errno != EACCES) return 91;
            const std::vector<std::string> args = {"stepdir", "method=cgstep", "grdo=ro/go.H", "grdp=gp.H",
                                                   "srch=ro/s.H", "datapath=" + d.file("missing") + "/"};
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kStepdir.c_str(), argv.data());
            return 127;
        },
        opt);
    chmod(ro.c_str(), 0755);
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_EQ(r.err, "stepdir: history \"ro/s.H\" of tag srch: its directory '" + ro +
                         "' takes no new file (Permission denied), so no copy of it can be kept beside it; write the "
                         "output in a directory that takes new files; nothing was written\n");
    EXPECT_TRUE(data(d, "ro/s") == be_floats(s));
    EXPECT_TRUE(data(d, "ro/go") == be_floats(go));
    EXPECT_EQ(testsupport::files_in(tmp).size(), 0u);
    EXPECT_EQ(testsupport::files_in(ro).size(), 4u);
    EXPECT_EQ(testsupport::files_in(d.path()).size(), 4u);
}

// Without any parameter and without a terminal the run is refused for the
// missing axes of "grdo" and leaves neither "srch" nor "grdo" nor a data file.
TEST(Stepdir, RunWithoutParametersCreatesNothing) {
    TempDir d;
    ChildOptions opt;
    opt.cwd = d.path();
    opt.env["DATAPATH"] = d.path() + "/";
    opt.env["HOME"] = d.path();
    auto r = run_program(kStepdir, {"stepdir"}, opt);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "stepdir: missing history value: n1" + std::string(126, ' ') +
                         " from file: grdo\nhistory \"grdo\" of tag grdo did not exist\n");
    DIR* dir = opendir(d.path().c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> left;
    while (dirent* e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
    closedir(dir);
    EXPECT_TRUE(left.empty()) << left.front();
}

// With a data path shared by two directories the new direction's data file
// would be the gradient's: the run is refused when "grdo" is opened, and the
// gradient's history and data stay byte for byte.
TEST(Stepdir, DirectionOnTheGradientsDataFileIsRefusedBeforeAnyByteChanges) {
    TempDir d;
    ASSERT_EQ(mkdir(d.file("A").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.file("B").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(d.file("data").c_str(), 0755), 0);
    const Cube g = values(91);
    write_file(d.file("data/g.H@"), be_floats(g));
    const std::string gh = kAxes + "\t\tin=\"" + d.file("data/g.H@") + "\"\n\t\tdata_format=\"xdr_float\"\n";
    write_file(d.file("A/g.H"), gh);
    ChildOptions opt;
    opt.cwd = d.file("B");
    opt.unset_env = {"DATAPATH"};
    auto r = run_program(kStepdir, {"stepdir", "grdo=../A/g.H", "srch=g.H", "datapath=" + d.file("data") + "/"}, opt);
    const std::string data = d.file("data/g.H@");
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "stepdir: data file \"" + data + "\" of tag grdo is the same file as data file \"" + data +
                         "\" of tag srch; a run never writes over its own input\n");
    EXPECT_TRUE(read_file(data) == be_floats(g));
    EXPECT_EQ(read_file(d.file("A/g.H")), gh);
    EXPECT_EQ(access(d.file("B/g.H").c_str(), F_OK), -1);
}

// A direction whose history is a copy of the gradient's, the data named
// through a variable (of the environment, or of the history itself): the
// run is refused and the gradient stays byte for byte.
TEST(Stepdir, DirectionOnTheGradientsDataThroughAVariableIsRefused) {
    for (const bool by_history : {false, true}) {
        SCOPED_TRACE(by_history ? "variable of the history" : "variable of the environment");
        TempDir d;
        ASSERT_EQ(mkdir(d.file("scr").c_str(), 0755), 0);
        ChildOptions opt;
        opt.cwd = d.path();
        opt.unset_env = {"DATAPATH"};
        opt.env["SCR"] = d.file("scr");
        if (by_history) {
            write_file(d.file("scr/g.H@"), be_floats(sd_rule(values(95))));
            write_file(d.file("g.H"), kAxes + "\t\tD=\"" + d.file("scr") +
                                          "\"\n\t\tin=\"$D/g.H@\"\n\t\tdata_format=\"xdr_float\"\n");
        } else {
            put_cube(d, "g0", values(95));
            auto first = run_program(kStepdir, {"stepdir", "method=sdstep", "grdo=g0.H", "srch=g.H", "datapath=$SCR/"},
                                     opt);
            ASSERT_EQ(first.status, 0) << first.err;
            ASSERT_NE(read_file(d.file("g.H")).find("in=\"$SCR/g.H@\""), std::string::npos);
        }
        const std::string gh = read_file(d.file("g.H"));
        const std::string g = read_file(d.file("scr/g.H@"));
        ASSERT_TRUE(g == be_floats(sd_rule(values(95))));
        write_file(d.file("s.H"), gh);
        auto r = run_program(kStepdir, {"stepdir", "grdo=g.H", "srch=s.H", "datapath=$SCR/"}, opt);
        const std::string data = d.file("scr/g.H@");
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, "stepdir: data file \"" + data + "\" of tag grdo is the same file as data file \"" + data +
                             "\" of tag srch; a run never writes over its own input\n");
        EXPECT_TRUE(read_file(data) == g);
        EXPECT_EQ(read_file(d.file("g.H")), gh);
        EXPECT_EQ(read_file(d.file("s.H")), gh);
    }
}

// A NUL byte would cut a name read from a file to another file's name: in
// the data name in the direction's history, or in the direction's name in a
// par file, the run is refused and every file stays as it was.
TEST(Stepdir, NulInANameReadFromAFileIsRefused) {
    const std::string nul(1, '\0');
    for (const bool in_par : {false, true}) {
        SCOPED_TRACE(in_par ? "direction named in a par file" : "data name in the direction's history");
        TempDir d;
        put_cube(d, "go", values(97));
        write_file(d.file("important"), "precious");
        std::vector<std::string> args = {"method=sdstep", "grdo=go.H"};
        std::string message;
        if (in_par) {
            write_file(d.file("p"), "srch=" + d.file("important") + nul + "x\n");
            args.push_back("par=p");
            message = "stepdir: par file p holds a NUL byte within a line\n";
        } else {
            write_file(d.file("s.H"), kAxes + "\t\tin=\"" + d.file("important") + nul + "x\"\n");
            args.push_back("srch=s.H");
            message = "stepdir: history \"s.H\" of tag srch holds a NUL byte within a line\n";
        }
        const std::string go_h = read_file(d.file("go.H")), go = data(d, "go");
        const std::string s_h = in_par ? "" : read_file(d.file("s.H"));
        auto r = stepdir(d, args);
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(read_file(d.file("important")), "precious");
        EXPECT_EQ(read_file(d.file("go.H")), go_h);
        EXPECT_TRUE(data(d, "go") == go);
        if (!in_par) {
            EXPECT_TRUE(read_file(d.file("s.H")) == s_h);
        }
    }
}

// A method other than the two is refused before any data set is opened.
TEST(Stepdir, UnknownMethodStopsBeforeOpeningAnything) {
    for (const char* method : {"method=cgstp", "method=SDSTEP", "method=cg"}) {
        SCOPED_TRACE(method);
        TempDir d;
        const Cube g = values(61);
        put_cube(d, "g", g);
        auto r = stepdir(d, {method, "grdo=g.H", "srch=s.H"});
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.err, " ERROR: method has to be either sdstep or cgstep\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(testsupport::read_file(d.file("g.H")).empty());
        EXPECT_EQ(access(d.file("s.H").c_str(), F_OK), -1);
        EXPECT_EQ(access(d.file("s.H@").c_str(), F_OK), -1);
    }
}

// An axis of no samples moves nothing; a negative count is refused by the
// first cube read, before the direction's history gets an entry.
TEST(Stepdir, EmptyAndNegativeCounts) {
    std::string empty = kAxes, negative = kAxes;
    empty.replace(empty.find("n3=5"), 4, "n3=0");
    negative.replace(negative.find("n3=5"), 4, "n3=-1");
    for (const char* method : {"method=sdstep", "method=cgstep"}) {
        SCOPED_TRACE(method);
        TempDir d;
        const Cube s = values(71);
        put_cube(d, "s", s, empty);
        put_cube(d, "go", values(72), empty);
        put_cube(d, "gp", values(73), empty);
        auto r = stepdir(d, {method, "grdo=go.H", "grdp=gp.H", "srch=s.H"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(data(d, "s") == be_floats(s));
        EXPECT_TRUE(data(d, "go") == be_floats(values(72)));

        put_cube(d, "go", values(72), negative);
        put_cube(d, "gp", values(73), negative);
        put_cube(d, "s", s, negative);
        const std::string hs = read_file(d.file("s.H"));
        r = stepdir(d, {method, "grdo=go.H", "grdp=gp.H", "srch=s.H"});
        EXPECT_EQ(r.status, 23);
        EXPECT_NE(r.err.find("stepdir: dak_io_imag: trouble reading image file\n"), std::string::npos) << r.err;
        EXPECT_TRUE(data(d, "s") == be_floats(s));
        EXPECT_EQ(read_file(d.file("s.H")), hs);
        EXPECT_TRUE(data(d, "go") == be_floats(values(72)));
    }
}

// Gradients that would be overwritten, cannot be held in memory or carry a
// format outside the table are refused before any data set is changed.
TEST(Stepdir, RefusedGradientsChangeNothing) {
    std::string huge = kAxes, badfmt;
    for (const char* n : {"n1=4", "n2=3", "n3=5"}) huge.replace(huge.find(n), 4, std::string(n, 3) + "100000");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"direction onto its own gradient", {"grdo=g.H", "srch=g.H"},
         "stepdir: history \"g.H\" of tag grdo is the same file as history \"g.H\" of tag srch; a run never "
         "writes over its own input\n"},
        {"both gradients one file", {"method=cgstep", "grdo=g.H", "grdp=g.H", "srch=s.H"},
         "stepdir: history \"g.H\" of tag grdp is the same file as history \"g.H\" of tag grdo; a run never "
         "writes over its own input\n"},
        {"gradient too large for memory", {"grdo=huge.H", "srch=s.H"},
         "stepdir: alloc(vak):can't allocate 4000000000000000 bytes for the search direction (n1*n2*n3 of "
         "the gradient)\n"},
        {"unknown data format of an update tag", {"grdo=bad.H", "srch=s.H"},
         "stepdir: unknown data format: xdr_flaot \n known types are xdr..., native.., cm..., and figra \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        const Cube g = values(81);
        put_cube(d, "g", g);
        put_cube(d, "huge", g, huge);
        put_cube(d, "bad", g);
        std::string bad = read_file(d.file("bad.H"));
        bad.replace(bad.find("xdr_float"), 9, "xdr_flaot");
        write_file(d.file("bad.H"), bad);
        const std::string gh = read_file(d.file("g.H"));
        auto r = stepdir(d, c.args);
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(d.file("g.H")), gh);
        EXPECT_TRUE(data(d, "g") == be_floats(g));
        EXPECT_TRUE(data(d, "bad") == be_floats(g));
    }
}

// stepdir keeps its own process, however it is started: plain, through its
// dynamic loader, under valgrind, and without /proc (its words from its
// command line) it writes the steepest-descent direction, and the OpenMP
// runtime starts once, with the bounded spin.
TEST(StepdirStarts, EveryStartDoesTheJob) {
    struct Start {
        std::string what;
        std::vector<std::string> prefix;  // words before the program's path
        bool without_proc = false;
    };
    std::vector<Start> starts = {{"plain", {}}, {"through the loader", {testsupport::program_interpreter(kStepdir)}}};
    ASSERT_NE(starts[1].prefix[0], "");
    std::string why;
    if (const std::string valgrind = testsupport::find_valgrind(why); !valgrind.empty())
        starts.push_back({"under valgrind", {valgrind, "-q"}});
    else
        std::cout << "the start under valgrind is not tried: " << why << "\n";
    if (const std::string why = testsupport::why_no_empty_proc(); why.empty())
        starts.push_back({"without /proc", {}, true});
    else
        std::cout << "the start without /proc is not tried: " << why << "\n";
    const Cube g = values(11);
    for (const auto& s : starts) {
        SCOPED_TRACE(s.what);
        TempDir d;
        put_cube(d, "g", g);
        std::vector<std::string> words = s.prefix;
        words.insert(words.end(), {s.prefix.empty() ? "stepdir" : kStepdir, "grdo=g.H", "srch=s.H",
                                   "datapath=" + d.path() + "/"});
        ChildOptions opt;
        opt.cwd = d.path();
        opt.env = {{"OMP_DISPLAY_ENV", "verbose"}};
        opt.unset_env = {"DATAPATH", "OMP_WAIT_POLICY", base_ompwait_mod::spin_name};
        const auto r = s.without_proc ? testsupport::run_without_proc(kStepdir, words, opt)
                                      : run_program(s.prefix.empty() ? kStepdir : s.prefix[0], words, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(data(d, "s") == be_floats(sd_rule(g)));
        // stepdir opens no parallel region; the runtime starts with the
        // program all the same and shows the bounded spin, once.
        const std::string shown = testsupport::omp_shown(base_ompwait_mod::spin_name, base_ompwait_mod::spin_value);
        EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(shown), r.err.rfind(shown)) << r.err;
    }
}

namespace {

// A stepdir run in d with the test module preloaded (a sanitizer runtime
// then no longer comes first among the libraries).
ChildOptions preloading(const TempDir& d, const char* module) {
    ChildOptions opt;
    opt.cwd = d.path();
    opt.unset_env = {"DATAPATH"};
    testsupport::preload(opt.env, module);
    return opt;
}

}  // namespace

// One writer from the open. The first run is held at its first read of
// "grdp"'s data, after it opened "srch" and "grdo" and read their histories
// and before it writes (the preloaded module hold_at_read), and a second run
// on the same data sets starts there: it is refused at its open (status 23,
// the history named, nothing else said on either stream) with every byte of
// the data sets as it was; the first then writes the right direction.
TEST(KeepingStepdir, ASecondRunOnTheSameOutputsIsRefusedAtItsOpen) {
    TempDir d, held;
    const Cube go = values(21), gp = values(22), s = values(23);
    put_cube(d, "go", go);
    put_cube(d, "gp", gp);
    put_cube(d, "s", s);
    const std::vector<std::string> args = with(with({"stepdir"}, kCgTags), {"datapath=" + d.path() + "/"});
    std::string before, sets = "cat", words;
    for (const char* f : {"go.H", "go.H@", "gp.H", "gp.H@", "s.H", "s.H@"}) {
        before += read_file(d.file(f));
        sets += " '" + d.file(f) + "'";
    }
    for (std::size_t i = 1; i < args.size(); ++i) words += " '" + args[i] + "'";
    const std::string second = "cd '" + d.path() + "' && '" + kStepdir + "'" + words + " >'" + held.file("out") +
                               "' 2>'" + held.file("err") + "'; echo $? >'" + held.file("status") + "'; " +
                               sets + " >'" + held.file("sets") + "'";
    ChildOptions opt = preloading(d, WEMVA_HOLD_AT_READ);
    opt.env["WEMVA_HOLD_AT"] = d.file("gp.H@");
    opt.env["WEMVA_HOLD_RUN"] = second;
    const ChildResult first = run_program(kStepdir, args, opt);
    ASSERT_EQ(read_file(held.file("status")), "23\n") << read_file(held.file("err"));
    const std::string said =
        kStepdir + ": history \"s.H\" of tag srch: another run is writing it; run this command again once that run has ended; nothing was written\n";
    EXPECT_EQ(read_file(held.file("err")), said);
    EXPECT_EQ(read_file(held.file("out")), said);
    EXPECT_TRUE(read_file(held.file("sets")) == before);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(data(d, "s") == be_floats(cg_rule(gp, s, cg_factor(go, gp, false))));
    EXPECT_TRUE(data(d, "go") == be_floats(gp));
    EXPECT_TRUE(data(d, "gp") == be_floats(gp));
}

// Runs side by side: 8 loops of 10 runs, each writing a new direction of
// its own into one directory at once. Every run ends with status 0 and says
// nothing; none is rolled back or refused for another's journal, and the
// directory then holds the gradient and the 80 directions alone, each right.
TEST(KeepingStepdir, RunsSideBySideInOneDirectoryNeverFailEachOther) {
    TempDir d, said;
    const Cube g = values(31);
    put_cube(d, "g", g);
    const std::string script =
        "for k in 1 2 3 4 5 6 7 8; do (for i in 1 2 3 4 5 6 7 8 9 10; do " + testsupport::shell_quote(kStepdir) +
        " grdo=g.H srch=s$k-$i.H datapath=" + testsupport::shell_quote(d.path() + "/") + " 2>>" +
        testsupport::shell_quote(said.file("err")) + " || echo \"$k-$i $?\" >>" +
        testsupport::shell_quote(said.file("failed")) + "; done) & done; wait";
    ChildOptions opt;
    opt.cwd = d.path();
    opt.unset_env = {"DATAPATH"};
    ASSERT_EQ(run_program("/bin/sh", {"sh", "-c", script}, opt).status, 0);
    EXPECT_EQ(access(said.file("failed").c_str(), F_OK), -1) << read_file(said.file("failed"))
                                                              << read_file(said.file("err"));
    EXPECT_EQ(access(said.file("err").c_str(), F_OK) == 0 ? read_file(said.file("err")) : "", "");
    const auto files = testsupport::files_in(d);
    EXPECT_EQ(files.size(), 2u + 2 * 80);
    for (int k = 1; k <= 8; ++k)
        for (int i = 1; i <= 10; ++i) {
            char s[16];
            std::snprintf(s, sizeof s, "s%d-%d", k, i);
            const std::string h = std::string(s) + ".H";
            EXPECT_TRUE(files.count(h) && files.count(h + "@") && files.at(h + "@") == be_floats(sd_rule(g))) << s;
        }
}

namespace {

// A cgstep run's data sets: histories in d (srch under the name given), data
// in d/data, the data path; TMPDIR d/tmp.
struct TwoPlaces {
    TempDir d;
    std::string srch;
    std::string data = d.file("data"), tmp = d.file("tmp");

    explicit TwoPlaces(std::string srch_name = "s.H") : srch(std::move(srch_name)) {
        mkdir(data.c_str(), 0755);
        mkdir(tmp.c_str(), 0755);
    }

    void lay() const {
        const std::pair<std::string, Cube> sets[] = {{"go", values(41)}, {"gp", values(42)}, {"s", values(43)}};
        for (const auto& [name, cube] : sets) {
            write_file(data + "/" + name + ".H@", be_floats(cube));
            write_file(d.file(name == "s" ? srch : name + ".H"),
                       kAxes + "\t\tin=\"" + data + "/" + name + ".H@\"\n\t\tdata_format=\"xdr_float\"\n");
        }
    }

    // stepdir cgstep with the module kill_at_call preloaded and env set.
    ChildResult run(const std::map<std::string, std::string>& env = {}) const {
        return run_with({"method=cgstep", "grdo=go.H", "grdp=gp.H", "srch=" + srch}, env);
    }

    // stepdir with words and the data path, as run() does.
    ChildResult run_with(std::vector<std::string> words, const std::map<std::string, std::string>& env = {}) const {
        ChildOptions opt = preloading(d, WEMVA_KILL_AT_CALL);
        opt.env["TMPDIR"] = tmp;
        for (const auto& [k, v] : env) opt.env[k] = v;
        words.insert(words.begin(), "stepdir");
        words.push_back("datapath=" + data + "/");
        return run_program(kStepdir, words, opt);
    }

    // Every file of the three places.
    std::map<std::string, std::string> state() const {
        return testsupport::undated_files_in({{d.path(), ""}, {data, "data/"}, {tmp, "tmp/"}});
    }

    // The states after 0, 1, ... n runs in a row from the data sets laid.
    std::vector<std::map<std::string, std::string>> states_after(int n) const {
        lay();
        std::vector<std::map<std::string, std::string>> states = {state()};
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(run().status, 0);
            states.push_back(state());
        }
        return states;
    }

    testsupport::KilledAtEachCall killed() const {
        return {[this] { lay(); }, [this](const std::map<std::string, std::string>& env) { return run(env); },
                [this] { return state(); }};
    }
};

}  // namespace

namespace {

// What a name of the keeping is, by its last component.
enum class Named { output, partial, copy, journal, committed, link, other };

Named named(const std::string& path) {
    const std::string leaf = path.substr(path.rfind('/') + 1);
    if (leaf.find(".partial-copy.") != std::string::npos) return Named::partial;
    if (leaf.find(".before-run.") != std::string::npos) return Named::copy;
    if (!leaf.starts_with("before-run.")) return Named::output;
    if (leaf.ends_with(".committed")) return Named::committed;
    if (leaf.ends_with(".journal") || leaf.ends_with(".making")) return Named::journal;
    return leaf.ends_with(".link") ? Named::link : Named::other;
}

// The faults of order in a record of a run's file-system calls (kill_at_call's
// WEMVA_LOG_TO), against a model of what a crash keeps: a file's bytes once
// it is synced, a directory's names once it is synced. The journal and its
// links are on the disk before anything they list is made; a copy before
// it takes its name; the copies (names included) and links before the
// first write to an existing output; everything the run wrote and named
// before the commit; the removals after it before the journal goes; a copy
// removed only once the commit is durable (its name synced), never before. A
// journal takes its name only once made (and locked), never at its creation.
// Only the calls on files under the directory under count (not the OpenMP
// runtime's registration).
std::vector<std::string> order_faults(const std::string& record, const std::string& under) {
    std::set<std::string> unsynced, created;                   // files
    std::map<std::string, std::set<std::string>> names;         // directory -> names changed, unsynced
    std::vector<std::string> faults;
    bool committed = false;
    const auto dir_of = [](const std::string& p) { return p.substr(0, p.rfind('/')); };
    // The first file or name of the kinds given not on the disk, or "".
    const auto pending = [&](std::initializer_list<Named> kinds) -> std::string {
        const auto of = [&](const std::string& p) {
            return std::find(kinds.begin(), kinds.end(), named(p)) != kinds.end();
        };
        for (const auto& f : unsynced)
            if (of(f)) return "the bytes of " + f;
        for (const auto& [dir, changed] : names)
            for (const auto& n : changed)
                if (kinds.size() == 0 || of(dir + "/" + n)) return "the name " + dir + "/" + n;
        return {};
    };
    const auto need = [&](const std::string& what, const std::string& missing) {
        if (!missing.empty()) faults.push_back(what + ", not on the disk yet: " + missing);
    };
    const auto name_changed = [&](const std::string& p) { names[dir_of(p)].insert(p.substr(p.rfind('/') + 1)); };
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
        const std::string& call = f.at(0);
        const std::string& path = f.at(1);
        if (path != under && !path.starts_with(under + "/")) continue;
        if (call == "create" && path.ends_with(".journal"))
            faults.push_back("a journal made under the name a scan takes for it, before it is locked: " + path);
        if (call == "create" || call == "mkdir") {
            if (named(path) != Named::journal)
                need(call + " " + path, pending({Named::journal, Named::committed, Named::link}));
            created.insert(path);
            name_changed(path);
        } else if (call == "write") {
            if (named(path) == Named::output && !created.count(path))
                need("write " + path, pending({Named::journal, Named::link, Named::copy}));
            unsynced.insert(path);
        } else if (call == "sync") {
            unsynced.erase(path);
        } else if (call == "syncdir") {
            names.erase(path);
        } else if (call == "rename") {
            const std::string& to = f.at(2);
            if (named(path) == Named::partial)
                need("rename " + path, unsynced.count(path) ? "the bytes of " + path : "");
            if (named(to) == Named::committed) {
                need("commit " + to, pending({}));
                committed = true;
            }
            if (unsynced.erase(path)) unsynced.insert(to);
            if (created.erase(path)) created.insert(to);
            name_changed(path);
            name_changed(to);
        } else if (call == "unlink" || call == "rmdir") {
            if (named(path) == Named::committed) need("unlink " + path, pending({}));
            if (named(path) == Named::copy && !committed) faults.push_back("a copy removed before the commit: " + path);
            if (named(path) == Named::copy) need("unlink " + path, pending({Named::committed}));
            unsynced.erase(path);
            name_changed(path);
        }
    }
    return faults;
}

}  // namespace

// The order of the syncs, on a record of the calls of a cgstep run (copies
// beside histories and data in two directories, the journal with one and a
// link in the other) and of a steepest-descent run that creates its
// direction: no fault of order (order_faults), and the run committed.
TEST(KeepingStepdir, TheSyncsComeInTheOrderACrashNeeds) {
    const TwoPlaces p;
    const std::vector<std::vector<std::string>> runs = {
        {"method=cgstep", "grdo=go.H", "grdp=gp.H", "srch=s.H"}, {"grdo=go.H", "srch=new.H"}};
    for (const auto& words : runs) {
        SCOPED_TRACE(words.back());
        p.lay();
        const std::string record = p.d.file("record");
        unlink(record.c_str());
        ASSERT_EQ(p.run_with(words, {{"WEMVA_LOG_TO", record}}).status, 0);
        const std::string text = read_file(record);
        EXPECT_NE(text.find(".committed\n"), std::string::npos) << text;
        for (const std::string& fault : order_faults(text, p.d.path())) ADD_FAILURE() << fault << "\n" << text;
        unlink(record.c_str());
    }
}

namespace {

// Shards of the kill points of the long keeping tests, run as separate tests.
constexpr long kKillShards = 3;

// Which kill, then the shard.
using KillShard = std::tuple<int, long>;
std::string kill_shard_name(const ::testing::TestParamInfo<KillShard>& info) {
    return std::to_string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
}

class KeepingStepdirKilled : public ::testing::TestWithParam<KillShard> {};
class KeepingStepdirKilledTwice : public ::testing::TestWithParam<KillShard> {};

}  // namespace

// The model's rule for the copies on records of a run's end: a copy removed
// after the commit's name is synced is right; removed before the commit, or
// after its rename but before its directory's sync, is a fault.
TEST(KeepingStepdir, TheOrderModelKeepsTheCopiesUntilTheCommitIsDurable) {
    const std::string j = "/r/before-run.7.journal", c = "/r/before-run.7.committed", copy = "/r/s.H.before-run.7";
    const std::string commit = "rename\t" + j + "\t" + c + "\n", synced = "syncdir\t/r\n",
                      removed = "unlink\t" + copy + "\n";
    const struct {
        std::string record, fault;  // no fault: ""
    } cases[] = {{commit + synced + removed, ""},
                 {removed + commit + synced, "a copy removed before the commit: " + copy},
                 {commit + removed + synced, "unlink " + copy + ", not on the disk yet: the name " + c}};
    for (const auto& [record, fault] : cases) {
        const auto found = order_faults(record, "/r");
        if (fault.empty()) EXPECT_TRUE(found.empty()) << record << found.front();
        else EXPECT_NE(std::find(found.begin(), found.end(), fault), found.end()) << record;
    }
}

// SIGKILL at every call of a cgstep run that changes a file (its copies, the
// journal, the data and histories written, its syncs, the commit, the
// removals), with its histories and data in two directories; the same
// command again ends with status 0 and a lone run's result, from before the
// killed run (rolled back) or from what it committed, never a mix, and
// nothing of either run is left in any place. Also for a direction whose
// history's name holds a newline.
TEST_P(KeepingStepdirKilled, AKilledRunIsPutRightByTheSameCommandAgain) {
    const auto& [newline, shard] = GetParam();
    const TwoPlaces p(newline ? "s\nx.H" : "s.H");
    const auto states = p.states_after(2);
    const auto &once = states[1], &twice = states[2];
    int rolled_back = 0, committed = 0;
    testsupport::kill_at_each_call(
        p.killed(), p.d.file("calls"),
        [&](long, const auto& now) {
            EXPECT_TRUE(now == once || now == twice);
            rolled_back += now == once;
            committed += now == twice;
        },
        {shard, kKillShards});
    EXPECT_GT(rolled_back, 0);
    EXPECT_GT(committed, 0);
}

// A killed cgstep run's direction read as the gradient of the next run
// (killed in its copies, after its writes, after its commit): the killed run
// is put right before its file is read, and the new direction is that of the
// direction as put right (before the killed run, or as it committed), with
// nothing of the killed run left.
TEST(KeepingStepdir, AKilledRunsOutputReadAsAnInputIsPutRightFirst) {
    const TwoPlaces p;
    const auto states = p.states_after(1);
    const long calls = testsupport::calls_of_a_run(p.killed(), p.d.file("calls"));
    for (const long k : {calls / 5, calls * 3 / 5, calls - 3}) {
        SCOPED_TRACE("killed at call " + std::to_string(k));
        p.lay();
        ASSERT_EQ(p.run({{"WEMVA_KILL_CALL", std::to_string(k)}}).status, 128 + SIGKILL);
        const auto r = p.run_with({"grdo=s.H", "srch=u.H"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("of tag grdo: run "), std::string::npos) << r.err;
        auto now = p.state();
        ASSERT_TRUE(now.count("data/u.H@")) << r.err;
        EXPECT_TRUE(now["data/u.H@"] == be_floats(sd_rule(from_be(now["data/s.H@"]))));
        now.erase("u.H");
        now.erase("data/u.H@");
        EXPECT_TRUE(now == states[0] || now == states[1]) << r.err;
    }
}

// A direction a live run writes is not read as another run's gradient: the
// reader is refused (status 23, naming it) before it creates anything, and
// the writer ends well.
TEST(KeepingStepdir, AnOutputALiveRunWritesIsNotReadAsAnInput) {
    TempDir d, held;
    put_cube(d, "go", values(21));
    put_cube(d, "gp", values(22));
    put_cube(d, "s", values(23));
    const std::vector<std::string> args = with(with({"stepdir"}, kCgTags), {"datapath=" + d.path() + "/"});
    const std::string second = "cd " + testsupport::shell_quote(d.path()) + " && " +
                               testsupport::shell_quote(kStepdir) + " grdo=s.H srch=u.H datapath=" +
                               testsupport::shell_quote(d.path() + "/") + " 2>" +
                               testsupport::shell_quote(held.file("err")) + " >/dev/null; echo $? >" +
                               testsupport::shell_quote(held.file("status"));
    ChildOptions opt = preloading(d, WEMVA_HOLD_AT_READ);
    opt.env["WEMVA_HOLD_AT"] = d.file("gp.H@");
    opt.env["WEMVA_HOLD_RUN"] = second;
    const ChildResult first = run_program(kStepdir, args, opt);
    ASSERT_EQ(read_file(held.file("status")), "23\n") << read_file(held.file("err"));
    EXPECT_EQ(read_file(held.file("err")),
              kStepdir + ": history \"s.H\" of tag grdo: another run is writing it; run this command again once that run has ended; it is not read\n");
    EXPECT_EQ(access(d.file("u.H").c_str(), F_OK), -1);
    ASSERT_EQ(first.status, 0) << first.err;
}

// A killed run is put back only into the very files it kept, from the very
// copies it made: another file moved over a kept file (a directory renamed
// and made again), or another file of the user's moved over a copy (by the
// owner of a shared directory), refuses the next run, naming it and what to
// keep or remove, touching nothing; once that is done, the same command
// ends well.
TEST(KeepingStepdir, ACopyGoesBackOnlyIntoTheFileItWasMadeOf) {
    const TwoPlaces p;
    const long calls = testsupport::calls_of_a_run(p.killed(), p.d.file("calls"));
    for (const bool over_the_copy : {false, true}) {
        SCOPED_TRACE(over_the_copy ? "over the copy" : "over the kept file");
        for (const auto& dir : {p.d.path(), p.data})
            for (const auto& f : std::filesystem::directory_iterator(dir))
                if (f.is_regular_file()) std::filesystem::remove(f.path());
        p.lay();
        ASSERT_EQ(p.run({{"WEMVA_KILL_CALL", std::to_string(calls * 3 / 5)}}).status, 128 + SIGKILL);
        std::string target = p.data + "/s.H@";
        if (over_the_copy)
            for (const auto& [name, bytes] : testsupport::files_in(p.data))
                if (name.starts_with("s.H@.before-run.")) target = p.data + "/" + name;
        ASSERT_NE(target.ends_with("s.H@"), over_the_copy);
        const std::string other = p.data + "/other";
        write_file(other, be_floats(values(99)));
        ASSERT_EQ(rename(other.c_str(), target.c_str()), 0);
        const auto found = p.state();
        const auto r = p.run();
        ASSERT_EQ(r.status, 23) << r.err;
        const std::string file = p.data + "/s.H@";
        std::string copy;
        for (const auto& [name, bytes] : testsupport::files_in(p.data))
            if (name.starts_with("s.H@.before-run.")) copy = p.data + "/" + name;
        const std::string run = copy.substr(copy.rfind('.') + 1);
        EXPECT_NE(r.err.find((over_the_copy ? "its copy '" + target +
                                                  "' is not the copy the run made (another file has its name); "
                                            : "its file '" + target +
                                                  "' is no longer the file it kept (another file has its name); ") +
                             "where '" + copy + "' holds '" + file + "' as it was before run " + run +
                             ", rename it over that file, else remove it; then run this command again; nothing was "
                             "read or written\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(p.state() == found);
        // Either way the remedy goes, the same command then ends well.
        if (over_the_copy) ASSERT_EQ(unlink(copy.c_str()), 0);
        else ASSERT_EQ(rename(copy.c_str(), file.c_str()), 0);
        const auto again = p.run();
        EXPECT_EQ(again.status, 0) << again.err;
    }
}

// The run that puts a killed one right is killed too, at each of its calls
// (the killed run's copies put back or removed, its journal): a third run
// ends the same way. The first is killed in its copies, after its writes, or
// after its commit (then the second may commit too).
TEST_P(KeepingStepdirKilledTwice, ARunKilledWhileItPutsRightLeavesItToTheNext) {
    const auto& [where, shard] = GetParam();
    const TwoPlaces p;
    const auto states = p.states_after(3);
    const auto &once = states[1], &twice = states[2], &thrice = states[3];
    const long calls = testsupport::calls_of_a_run(p.killed(), p.d.file("calls"));
    const long first = std::array{calls / 5, calls * 3 / 5, calls - 3}[static_cast<std::size_t>(where)];
    for (long k = shard + 1;; k += kKillShards) {
        SCOPED_TRACE("first killed at call " + std::to_string(first) + ", second at " + std::to_string(k));
        p.lay();
        ASSERT_EQ(p.run({{"WEMVA_KILL_CALL", std::to_string(first)}}).status, 128 + SIGKILL);
        const auto second = p.run({{"WEMVA_KILL_CALL", std::to_string(k)}});
        if (second.status == 0) break;
        ASSERT_EQ(second.status, 128 + SIGKILL) << second.err;
        const auto third = p.run();
        ASSERT_EQ(third.status, 0) << third.err;
        const auto now = p.state();
        EXPECT_TRUE(now == once || now == twice || now == thrice);
    }
}

// The name of the direction (newline or not), then the shard.
INSTANTIATE_TEST_SUITE_P(, KeepingStepdirKilled,
                         ::testing::Combine(::testing::Range(0, 2), ::testing::Range(0L, kKillShards)),
                         kill_shard_name);
// Where the first run is killed, then the shard.
INSTANTIATE_TEST_SUITE_P(, KeepingStepdirKilledTwice,
                         ::testing::Combine(::testing::Range(0, 3), ::testing::Range(0L, kKillShards)),
                         kill_shard_name);

// A failed sync (EIO at each sync of a run in turn), never tried again:
// before the commit (the journal, a link, a copy, a directory, an output,
// the commit itself) the run ends with status 23 naming the file and the
// error, every output as before and nothing left; after the commit's rename
// (its directory, a directory of the copies or links removed) it ends with
// status 0, never put back, and says
// in one line that the next run finishes the clean-up, which the same
// command again does. Status 0 never follows a failed sync unsaid.
TEST(KeepingStepdir, AFailedSyncFailsTheRun) {
    const TwoPlaces p;
    const auto states = p.states_after(2);
    const auto &before = states[0], &twice = states[2];
    const std::string failed = p.d.file("failed");
    int refused = 0, after_commit = 0, probes = 0;
    for (long k = 1;; ++k) {
        SCOPED_TRACE("sync " + std::to_string(k) + " failed");
        p.lay();
        unlink(failed.c_str());
        const auto r = p.run({{"WEMVA_FAIL_SYNC", std::to_string(k)}, {"WEMVA_FAILED_TO", failed}});
        struct stat st;
        if (stat(failed.c_str(), &st) != 0) {
            ASSERT_EQ(r.status, 0) << r.err;  // no sync left to fail
            EXPECT_EQ(r.err, "");
            break;
        }
        std::string path = read_file(failed);
        unlink(failed.c_str());
        path.pop_back();
        // The probe of the file system's directory sync is no sync of the
        // run: once, and the run as it would be.
        if (r.status == 0 && r.err.empty()) {
            ++probes;
            EXPECT_TRUE(p.state() == states[1]) << path;
            continue;
        }
        if (r.status == 23) {
            ++refused;
            EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(path.substr(path.rfind('/') + 1) + "'"), std::string::npos) << path << "\n" << r.err;
            EXPECT_TRUE(p.state() == before) << path << "\n" << r.err;
            continue;
        }
        ++after_commit;
        ASSERT_EQ(r.status, 0) << path << "\n" << r.err;
        // The commit's own directory, or one of the copies or links after it.
        const std::string but = "the run finished and its outputs are committed, but ";
        EXPECT_TRUE(r.err.starts_with(but + "a directory of its copies could not be synced (") ||
                    r.err.starts_with(but + "the directory of its journal could not be synced ("))
            << path << "\n" << r.err;
        EXPECT_NE(r.err.find("Input/output error): the next run finishes its clean-up from its journal '"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        const auto next = p.run();
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_NE(next.err.find("had finished but not cleaned up: its clean-up is completed"), std::string::npos)
            << next.err;
        EXPECT_TRUE(p.state() == twice) << path;
    }
    EXPECT_GT(refused, 10);
    EXPECT_GT(after_commit, 1);
    EXPECT_EQ(probes, 1);
}

// The commit refused (ENOSPC on its rename): the run ends with status 23,
// every output put back as before; killed at each call of that put-back,
// the same command again gives the result of one run.
TEST(KeepingStepdir, ARefusedCommitPutsBack) {
    const TwoPlaces p;
    const auto states = p.states_after(1);
    const auto &before = states[0], &once = states[1];
    p.lay();
    const auto r = p.run({{"WEMVA_FAIL_COMMIT", "1"}});
    ASSERT_EQ(r.status, 23);
    EXPECT_EQ(r.err.rfind("stepdir: the run could not commit ('" + p.d.file("before-run."), 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(".committed'): No space left on device; every output is put back as it was before "
                                "the run\n"))
        << r.err;
    EXPECT_TRUE(p.state() == before);
    const long calls = testsupport::calls_of_a_run(p.killed(), p.d.file("calls"));
    for (long k = calls - 12; k <= calls + 30; ++k) {
        SCOPED_TRACE("killed at call " + std::to_string(k));
        p.lay();
        const auto killed = p.run({{"WEMVA_FAIL_COMMIT", "1"}, {"WEMVA_KILL_CALL", std::to_string(k)}});
        if (killed.status == 23) break;
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        ASSERT_EQ(p.run().status, 0);
        EXPECT_TRUE(p.state() == once);
    }
}

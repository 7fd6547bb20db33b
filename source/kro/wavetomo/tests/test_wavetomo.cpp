// Whole wavetomo runs on a small synthetic survey in a temporary directory:
// the adjoint pair by a dot-product test, the imitation mode against the
// adjoint, the messages of a run and its stops, and the refusals of the
// set-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "xdr_floats.h"
#include "console_line.h"

using namespace testsupport;

namespace {

const std::string kWavetomo = std::string(WEMVA_TEST_BIN_DIR) + "/wavetomo";

using Floats = std::vector<float>;

// Velocity grid 16 x 6 x 6 at 10 m; 8 x 2 receivers from (40, 20); two
// shots at x 50 and 80, y 25; five frequencies from 60 rad/s.
constexpr int kVx = 16, kVy = 6, kVz = 6;
constexpr int kGx = 8, kGy = 2, kNw = 5, kSx = 2, kSy = 1;

const std::string kVelAxes =
    "n1=16 d1=10 o1=0\nn2=6 d2=10 o2=0\nn3=6 d3=10 o3=0\n";
const std::string kDataAxes =
    "n1=8 d1=10 o1=40\nn2=2 d2=10 o2=20\nn3=5 d3=20 o3=60\nn4=2 d4=30 o4=50\nn5=1 d5=10 o5=25\n";

// Reproducible values in [-1, 1).
Floats randoms(std::size_t n, std::uint32_t seed) {
    Floats c(n);
    for (auto& v : c) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    return c;
}

double dot(const Floats& a, const Floats& b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

// The value of the last entry key="..." or key=... of a history.
std::string entry(const std::string& text, const std::string& key) {
    std::string value;
    for (std::size_t p = text.find(key + "="); p != std::string::npos; p = text.find(key + "=", p + 1)) {
        if (p > 0 && !std::isspace(static_cast<unsigned char>(text[p - 1]))) continue;
        std::size_t b = p + key.size() + 1;
        std::size_t e;
        if (text[b] == '"') {
            ++b;
            e = text.find('"', b);
        } else {
            e = text.find_first_of(" \t\n", b);
        }
        value = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    }
    return value;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A survey in a temporary directory: data sets NAME.H with data NAME.H@.
class Survey : public ::testing::Test {
protected:
    TempDir dir;

    void put(const std::string& name, const std::string& axes, const Floats& values, int esize = 4) {
        write_file(dir.file(name + ".H@"), be_floats(values));
        write_file(dir.file(name + ".H"), axes + "esize=" + std::to_string(esize) + "\nin=\"" +
                                              dir.file(name + ".H@") + "\"\ndata_format=\"xdr_float\"\n");
    }

    // The data of an output data set, decoded by its format.
    Floats data(const std::string& name) {
        const std::string h = read_file(dir.file(name + ".H"));
        const std::string bytes = read_file(entry(h, "in"));
        if (entry(h, "data_format") == "xdr_float") return from_be(bytes);
        Floats c(bytes.size() / 4);
        std::memcpy(c.data(), bytes.data(), c.size() * 4);
        return c;
    }

    // A data set with the history of `like` and other values.
    void put_like(const std::string& name, const std::string& like, const Floats& values) {
        write_file(dir.file(name + ".H@"), be_floats(values));
        write_file(dir.file(name + ".H"), read_file(dir.file(like + ".H")) + "\nin=\"" + dir.file(name + ".H@") +
                                              "\"\ndata_format=\"xdr_float\"\n");
    }

    // Background velocity with lateral and vertical variation; source and
    // receiver traces as complex cubes on the survey's layout.
    void SetUp() override {
        Floats v(kVx * kVy * kVz);
        for (int iz = 0; iz < kVz; ++iz)
            for (int iy = 0; iy < kVy; ++iy)
                for (int ix = 0; ix < kVx; ++ix)
                    v[ix + kVx * (iy + kVy * iz)] =
                        1000.0f + 25.0f * ix + 15.0f * iy * (ix % 3) + 40.0f * iz;
        put("bvel", kVelAxes, v);
        const std::size_t ntr = std::size_t{2} * kGx * kGy * kNw * kSx * kSy;
        put("csou", kDataAxes, randoms(ntr, 1), 8);
        put("crec", kDataAxes, randoms(ntr, 2), 8);
    }

    ChildResult run(std::vector<std::string> args, int threads = 3) {
        // Tag names first: a later word of the same name wins.
        std::vector<std::string> words = {"wavetomo", "datapath=" + dir.path() + "/"};
        for (const char* t : {"csou", "crec", "bvel", "dvel", "dimg", "srIl", "bimgh0", "hsou"})
            words.push_back(std::string(t) + "=" + t + ".H");
        words.insert(words.end(), args.begin(), args.end());
        ChildOptions opt;
        opt.cwd = dir.path();
        opt.env["OMP_NUM_THREADS"] = std::to_string(threads);
        opt.unset_env = {"DATAPATH"};
        return run_program(kWavetomo, words, opt);
    }
};

Floats sum(const Floats& a, const Floats& b) {
    Floats c(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) c[i] = a[i] + b[i];
    return c;
}

// |a - b| relative to |b|.
double misfit(const Floats& a, const Floats& b) {
    Floats d(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) d[i] = a[i] - b[i];
    return std::sqrt(dot(d, d) / dot(b, b));
}

// Operator settings shared by the runs below: two shot groups, blocks of
// two of five frequencies, tapers, subsurface offsets along x.
const std::vector<std::string> kSettings = {"memchk=n", "report=n", "nws=2", "ntpx=3", "ntpy=2",
                                            "nxpad_beg=2", "nxpad_end=2", "nypad_beg=1", "nypad_end=1",
                                            "nhx=3"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// <F x, y> = <x, F' y> for the program's forward and adjoint modes.
TEST_F(Survey, ForwardAndAdjointPassTheDotProductTest) {
    for (const char* nvrf : {"nvrf=1", "nvrf=4"}) {
        SCOPED_TRACE(nvrf);
        const Floats x = randoms(kVx * kVy * kVz, 3);
        put("dvel", kVelAxes, x);
        std::remove(dir.file("dimg.H").c_str());
        auto r = run(with(kSettings, {"mode=tomfwd", nvrf}));
        ASSERT_EQ(r.status, 0) << r.err;
        const Floats fx = data("dimg");
        double nfx = dot(fx, fx);
        ASSERT_GT(nfx, 0.0);

        const Floats y = randoms(fx.size(), 4);
        put_like("yimg", "dimg", y);
        std::remove(dir.file("dvel.H").c_str());
        r = run(with(kSettings, {"mode=tomadj", nvrf, "dimg=yimg.H"}));
        ASSERT_EQ(r.status, 0) << r.err;
        const Floats fty = data("dvel");
        ASSERT_EQ(fty.size(), x.size());
        const double lhs = dot(fx, y), rhs = dot(x, fty);
        EXPECT_LT(std::fabs(lhs - rhs), 1e-4 * std::sqrt(nfx * dot(y, y))) << lhs << " " << rhs;

        // With add, each direction adds its result to what its output held.
        const Floats z = randoms(x.size(), 16);
        put("dvel", kVelAxes, z);
        ASSERT_EQ(run(with(kSettings, {"mode=tomadj", nvrf, "dimg=yimg.H", "add=y"})).status, 0);
        EXPECT_LT(misfit(data("dvel"), sum(z, fty)), 1e-6);
        put("dvel", kVelAxes, x);
        ASSERT_EQ(run(with(kSettings, {"mode=tomfwd", nvrf, "dimg=yimg.H", "add=y"})).status, 0);
        EXPECT_LT(misfit(data("yimg"), sum(y, fx)), 1e-6);
    }
}

// An image perturbation on the velocity grid with three x offsets, and a
// zero-offset background image on the same grid.
const std::string kImgAxes = "n1=3 d1=10 o1=-10\nn2=1 d2=10 o2=0\n"
                             "n3=16 d3=10 o3=0\nn4=6 d4=10 o4=0\nn5=6 d5=10 o5=0\n";
const std::string kImg0Axes = "n1=1 d1=10 o1=0\nn2=1 d2=10 o2=0\n"
                              "n3=16 d3=10 o3=0\nn4=6 d4=10 o4=0\nn5=6 d5=10 o5=0\n";
constexpr std::size_t kImgSize = 3 * kVx * kVy * kVz;
constexpr std::size_t kImg0Size = kVx * kVy * kVz;

}  // namespace

// With encoded sources the illumination depends on the source side only:
// the imitation mode sums the same "srIl" as the adjoint.
TEST_F(Survey, ImitationIlluminationEqualsAdjoint) {
    put("dimg", kImgAxes, randoms(kImgSize, 5));
    put("bimgh0", kImg0Axes, randoms(kImg0Size, 6));
    const auto settings = with(kSettings, {"comsou=y", "bIllumBal=y", "nvrf=4"});
    auto r = run(with(settings, {"mode=tomadj", "srIl=il_adj.H"}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(with(settings, {"mode=tomimi", "srIl=il_imi.H"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const Floats adj = data("il_adj"), imi = data("il_imi");
    ASSERT_GT(dot(adj, adj), 0.0);
    EXPECT_LT(misfit(imi, adj), 1e-6);
}

// The imitation is linear in "dimg" and in "bimgh0" (the second run of each
// pair adds into the first's output), and a zero "bimgh0" gives zeros.
TEST_F(Survey, ImitationIsLinearInBothImages) {
    const Floats d1 = randoms(kImgSize, 7), d2 = randoms(kImgSize, 8);
    const Floats b1 = randoms(kImg0Size, 9), b2 = randoms(kImg0Size, 10);
    const auto settings = with(kSettings, {"mode=tomimi", "nvrf=4"});
    struct Case {
        const char* name;
        Floats dimg1, dimg2, bimg1, bimg2;
    };
    const Case cases[] = {{"dimg", d1, d2, b1, b1}, {"bimgh0", d1, d1, b1, b2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("dimg", kImgAxes, c.dimg1);
        put("bimgh0", kImg0Axes, c.bimg1);
        ASSERT_EQ(run(with(settings, {"dvel=parts.H"})).status, 0);
        put("dimg", kImgAxes, c.dimg2);
        put("bimgh0", kImg0Axes, c.bimg2);
        ASSERT_EQ(run(with(settings, {"dvel=parts.H", "add=y"})).status, 0);
        const bool in_dimg = std::string(c.name) == "dimg";
        put("dimg", kImgAxes, in_dimg ? sum(d1, d2) : d1);
        put("bimgh0", kImg0Axes, in_dimg ? b1 : sum(b1, b2));
        ASSERT_EQ(run(with(settings, {"dvel=whole.H"})).status, 0);
        const Floats whole = data("whole");
        ASSERT_GT(dot(whole, whole), 0.0);
        EXPECT_LT(misfit(data("parts"), whole), 1e-5);
    }
    put("bimgh0", kImg0Axes, Floats(kImg0Size, 0.0f));
    ASSERT_EQ(run(with(settings, {"dvel=zero.H"})).status, 0);
    EXPECT_EQ(data("zero"), Floats(kVx * kVy * kVz, 0.0f));
}

namespace {

std::string lines(const std::vector<std::string>& items) {
    std::string s;
    for (const auto& i : items) s += " " + i + "\n";
    return s;
}

const std::string kFinished = lines({"***********************", "      Finished!!!      ", "***********************"});

}  // namespace

// A whole run's standard error: the illumination line, the set-up markers,
// the driver's markers per shot group, the end banner; and the same result
// on one thread and on four, and with add into a new output.
TEST_F(Survey, FullRunMessagesAndThreadCounts) {
    put("dimg", kImgAxes, randoms(kImgSize, 11));
    put("bimgh0", kImg0Axes, randoms(kImg0Size, 12));
    const std::string setup = lines({"In kro_kernel_Olk_mod, bIllumBal_=.false.", "C1", "C2", "C3", "C4", "C5", "C6",
                                     "C7", "C9", "E1", "E2"});
    auto r = run(with(kSettings, {"mode=tomadj", "dvel=one.H"}), 1);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, setup + lines({"E3", "E4", "E6", "E3", "E4", "E6"}) + kFinished);
    EXPECT_EQ(r.out, "");
    r = run(with(kSettings, {"mode=tomadj", "dvel=four.H"}), 4);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(with(kSettings, {"mode=tomadj", "dvel=added.H", "add=y"}), 2);
    ASSERT_EQ(r.status, 0) << r.err;
    const Floats one = data("one");
    ASSERT_GT(dot(one, one), 0.0);
    EXPECT_LT(misfit(data("four"), one), 1e-6);
    EXPECT_LT(misfit(data("added"), one), 1e-6);

    r = run(with(kSettings, {"mode=tomimi"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, setup + lines({"E3", "E4", "E5", "E6", "E3", "E4", "E5", "E6"}) + kFinished);

    // With the report: the echo, the banner and the progress in their order.
    r = run({"mode=tomfwd", "memchk=n", "nws=2", "dimg=fwd.H"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t at = 0;
    for (const char* part : {" In kro_kernel_Olk_mod, bIllumBal_=.false.\n", " oper =  ssfpi  nvrf =  1\n",
                             " mode =  tomfwd\n", " Tomography: FORWARD\n", " nthread = 3", " C1\n", " C7\n",
                             " C9\n", " E1\n", " E2\n", " E3\n", " E4\n", " Working at iwb =  1 out of  3\n",
                             " Working at iwb =  3 out of  3\n", " E6\n", " E3\n", " Finished!!!"}) {
        const std::size_t p = r.err.find(part, at);
        ASSERT_NE(p, std::string::npos) << part << "\n" << r.err;
        at = p;
    }
}

// The stops of a run: the memory prediction (the default), the refusal to
// record wavefields, an inconsistent "bimgh0".
TEST_F(Survey, StopsOfTheSetUp) {
    put("dimg", kImgAxes, randoms(kImgSize, 13));
    put("bimgh0", kImg0Axes, randoms(kImg0Size, 6));
    const std::string markers5 = lines({"C1", "C2", "C3", "C4", "C5"});
    auto r = run(with(kSettings, {"mode=tomimi", "memchk=y"}));
    EXPECT_EQ(r.status, 0);
    // Group 1: propagation grid 12 x 4 x 6 levels, output window 12 x 4 with
    // three offsets, blocks of 2, 3 threads, one source and 16 receiver
    // traces, ssfpi with one reference; the velocity cube bvel_xyz counted.
    const double nx = 12, ny = 4, nz = 6, ns = 2, nth = 3, mx = 12, my = 4, nhx = 3, nhy = 1;
    const double w = nx * ny * nz * ns, sl = nth * nx * ny, x = nhx * mx + nhy * my, rr = nth * nhx * nhy * mx * my;
    const double bytes = 4 * (nx + ny) + 4 * (3 + 2) + 4 * nx * ny * nz + 18 * nth * nx * ny + 32 * w + 44 * sl +
                         4 * nx * ny + 4 * 1 + 48 * nth + 8 * ns * (1 + 16) + 4 * x + 4 * rr;
    const std::string plus = " " + std::string(59, '+') + "\n", blank = " " + std::string(59, ' ') + "\n";
    EXPECT_EQ(r.err, lines({"In kro_kernel_Olk_mod, bIllumBal_=.false."}) + markers5 + plus + blank +
                         core::console_text("        Predicted memory usage: ", bytes / 1073741824.0, " GB") + "\n" +
                         blank + plus);
    EXPECT_EQ(entry(read_file(dir.file("dvel.H")), "in"), "");  // nothing zero-filled

    r = run(with(kSettings, {"mode=tomadj", "wntwfs=y"}));
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, lines({"In kro_kernel_Olk_mod, bIllumBal_=.false."}) + markers5 + lines({"C6", "C7"}) +
                         "wavetomo: cannot record wavefields because they are too large\n");
    EXPECT_EQ(r.out, "wavetomo: cannot record wavefields because they are too large\n");

    put("bimgh0", "n1=2 d1=10 o1=0\nn2=1 d2=10 o2=0\nn3=16 d3=10 o3=0\nn4=6 d4=10 o4=0\nn5=6 d5=10 o5=0\n",
        randoms(2 * kImg0Size, 14));
    r = run(with(kSettings, {"mode=tomimi"}));
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, lines({"In kro_kernel_Olk_mod, bIllumBal_=.false."}) +
                         "wavetomo: ERROR: the dimension of bimgh0_ and dimg_ are not consistent with each other!\n");
}

// What the set-up refuses, each with its message and status 3, before any
// output is zero-filled: an unknown mode or keyword, a dip the extrapolator
// does not know, counts below 1, a frequency axis that is not positive, a
// shot group on another grid size, an image decimated in depth.
TEST_F(Survey, SetUpRefusals) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string crec_axes;  // "" = the survey's
        std::string dimg_axes;
        std::string message;
        bool opened;  // the mode's data sets were opened (histories read)
    };
    const std::string far_shot = "n1=8 d1=10 o1=40\nn2=2 d2=10 o2=20\nn3=5 d3=20 o3=60\n"
                                 "n4=2 d4=70 o4=50\nn5=1 d5=10 o5=25\n";
    const std::string zero_freq = "n1=8 d1=10 o1=40\nn2=2 d2=10 o2=20\nn3=5 d3=20 o3=0\n"
                                  "n4=2 d4=30 o4=50\nn5=1 d5=10 o5=25\n";
    const std::string coarse_z = "n1=3 d1=10 o1=-10\nn2=1 d2=10 o2=0\n"
                                 "n3=16 d3=10 o3=0\nn4=6 d4=10 o4=0\nn5=3 d5=20 o5=0\n";
    const Case cases[] = {
        {"default mode", {}, "", "", "ERROR: WRONG MODE", false},
        {"tominv", {"mode=tominv"}, "", "", "ERROR: WRONG MODE", false},
        {"oper", {"oper=ssfp"}, "", "",
         "ERROR: oper has to be one of <phsft>, <ssfou>, <impfd>, <foufd>, <phspi>, <ssfpi>", false},
        {"impfd dip", {"oper=impfd", "pdip=30"}, "", "",
         "ERROR: select dip in (15,45,65,79,80,87,89,90) in implicit finite difference", false},
        {"foufd dip", {"oper=foufd", "pdip=15"}, "", "", "ERROR: select dip in (45,65,75) in Fourier finite difference",
         false},
        {"nvrf", {"nvrf=0"}, "", "", "ERROR: nvrf has to be at least 1: 0", false},
        {"nws", {"nws=0"}, "", "", "ERROR: nws has to be at least 1: 0", false},
        {"frequency", {}, zero_freq, "", "ERROR: frequencies have to be positive: 0", true},
        {"shot grid", {}, far_shot, "",
         "ERROR: the propagation grid of shot group 2 differs in size from the first group's: nx, ny, nzstep = 13 4 6 "
         " first: 12 4 6",
         true},
        {"image_jz", {}, "", coarse_z, "ERROR: image z sampling has to equal the velocity z sampling: jz = 2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir.file("dvel.H").c_str());
        put("crec", c.crec_axes.empty() ? kDataAxes : c.crec_axes, randoms(2 * kGx * kGy * kNw * kSx * kSy, 2), 8);
        put("dimg", c.dimg_axes.empty() ? kImgAxes : c.dimg_axes, randoms(kImgSize, 15));
        auto words = with(kSettings, {"mode=tomadj"});
        if (std::string(c.name) == "default mode") words = {"memchk=n"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        const auto r = run(words);
        EXPECT_EQ(r.status, 3);
        ASSERT_GE(r.err.size(), c.message.size() + 2);
        EXPECT_EQ(r.err.substr(r.err.size() - c.message.size() - 2), " " + c.message + "\n");
        EXPECT_FALSE(has(r.err, "E1")) << r.err;
        if (c.opened)
            EXPECT_EQ(entry(read_file(dir.file("dvel.H")), "in"), "");  // history only, no zeros
        else
            EXPECT_EQ(access(dir.file("dvel.H").c_str(), F_OK), -1);
    }
}

// Without a waiting behaviour in the environment the program runs with a
// bounded spin (libgomp shows what it read); a user's choice is kept.
TEST(WaitPolicy, BoundedSpinUnlessTheUserChoseOne) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {{}, "GOMP_SPINCOUNT = '1000'"},
        {{{"OMP_WAIT_POLICY", "active"}}, "OMP_WAIT_POLICY = 'ACTIVE'"},
        {{{"GOMP_SPINCOUNT", "777"}}, "GOMP_SPINCOUNT = '777'"},
    };
    int status = -1;
    for (const auto& c : cases) {
        ChildOptions opt;
        opt.env = c.env;
        opt.env["OMP_DISPLAY_ENV"] = "verbose";
        for (const char* v : {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"})
            if (!c.env.count(v)) opt.unset_env.push_back(v);
        const auto r = run_program(kWavetomo, {"wavetomo"}, opt);
        EXPECT_TRUE(has(r.err, c.shown)) << r.err;
        if (!c.env.empty()) EXPECT_FALSE(has(r.err, "'1000'"));
        // One start only: libgomp shows its environment once.
        EXPECT_EQ(r.err.find("OPENMP DISPLAY ENVIRONMENT BEGIN"), r.err.rfind("OPENMP DISPLAY ENVIRONMENT BEGIN"));
        if (status == -1) status = r.status;
        EXPECT_EQ(r.status, status);
    }
}

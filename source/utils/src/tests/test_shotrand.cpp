#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "program_starts.h"
#include "shotrand_rng.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kShotrand = std::string(WEMVA_BINARY_DIR) + "/source/utils/src/shotrand";

struct Spectrum {
    std::vector<float> re, im;
};

std::string be_float(float v) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[k] = static_cast<char>((u >> (24 - 8 * k)) & 0xff);
    return s;
}

std::string be_complex(const Spectrum& sp) {
    std::string s;
    for (std::size_t k = 0; k < sp.re.size(); ++k) s += be_float(sp.re[k]) + be_float(sp.im[k]);
    return s;
}

// The output cube as the encoding rule gives it: one draw per sample in file
// order, phase (r + r) * pi, the spectrum value rotated by it.
std::string expected_cube(const Spectrum& sp, int ngx, int ngy, int nsx, int nsy, int seed) {
    shotrand_rng::ParkMiller g;
    g.srand(seed);
    const int nws = static_cast<int>(sp.re.size());
    std::string s;
    for (int shot = 0; shot < nsx * nsy; ++shot)
        for (int iw = 0; iw < nws; ++iw)
            for (int k = 0; k < ngx * ngy; ++k) {
                const float r = g.rand();
                const float phi = (r + r) * 3.14159274f;
                const float c = std::cos(phi), sn = std::sin(phi);
                const float a = sp.re[iw], b = sp.im[iw];
                const float ac = a * c, bs = b * sn, bc = b * c, as = a * sn;
                s += be_float(ac - bs) + be_float(bc + as);
            }
    return s;
}

const Spectrum kSpec{{1.0f, 0.0f, 0.0f, -0.5f}, {0.0f, 2.0f, 0.0f, 0.25f}};
const std::string kSpecHistory = "\t\tn1=4\n\t\td1=0.5\n\t\to1=2.5\n\t\tesize=8\n";

ChildResult shotrand(const TempDir& d, std::vector<std::string> args) {
    args.insert(args.begin(), "shotrand");
    args.push_back("datapath=" + d.path() + "/");
    ChildOptions opt;
    opt.cwd = d.path();
    opt.unset_env = {"DATAPATH"};
    return run_program(kShotrand, args, opt);
}

// The history after its title line.
std::string history_body(const std::string& h) {
    EXPECT_EQ(h.rfind("\n\n", 0), 0u) << h;
    const auto eol = h.find('\n', 2);
    EXPECT_NE(h.substr(2, eol - 2).find("shotrand:   "), std::string::npos) << h;
    return h.substr(eol + 1);
}

void write_spectrum_files(const TempDir& d) {
    write_file(d.file("spec.bin"), be_complex(kSpec));
    write_file(d.file("spec.H"), kSpecHistory + "\t\tin=\"" + d.file("spec.bin") +
                                     "\"\n\t\tdata_format=\"xdr_float\"\n");
}

}  // namespace

TEST(Shotrand, WholeRunWritesTheEncodedCubeAndItsHistory) {
    TempDir d;
    write_spectrum_files(d);
    auto r = shotrand(d, {"soufnc=spec.H", "output=out.H", "ngx=3", "ngy=2", "nsx=2", "nsy=2", "iseed=11",
                          "dgx=12.5", "ogx=-5", "dsy=0.25", "osy=100"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              " ngx, ngy, nws, nsx, nsy 3 2 4 2 2\n"
              " ogx, ogy, ows, osx, osy -5 0 2.5 0 100\n"
              " dgx, dgy, dws, dsx, dsy 12.5 1 0.5 1 0.25\n"
              " isx,isy 1 1\n isx,isy 2 1\n isx,isy 1 2\n isx,isy 2 2\n");
    EXPECT_EQ(history_body(read_file(d.file("out.H"))),
              "\t\tsets next: in=\"" + d.file("out.H@") + "\"\n"
              "\t\tdata_format=\"xdr_float\"\n"
              "\t\tn1=3\n\t\td1=12.5\n\t\to1=-5\n"
              "\t\tn2=2\n\t\td2=1\n\t\to2=0\n"
              "\t\tn3=4\n\t\td3=0.5\n\t\to3=2.5\n"
              "\t\tn4=2\n\t\td4=1\n\t\to4=0\n"
              "\t\tn5=2\n\t\td5=0.25\n\t\to5=100\n"
              "\t\tesize=8\n");
    const std::string data = read_file(d.file("out.H@"));
    const std::string want = expected_cube(kSpec, 3, 2, 2, 2, 11);
    ASSERT_EQ(data.size(), 3u * 2 * 4 * 2 * 2 * 8);
    EXPECT_TRUE(data == want);
}

TEST(Shotrand, SameSeedSameDataOtherSeedOtherData) {
    TempDir d;
    write_spectrum_files(d);
    ASSERT_EQ(shotrand(d, {"soufnc=spec.H", "output=a.H", "ngx=2", "iseed=5"}).status, 0);
    ASSERT_EQ(shotrand(d, {"soufnc=spec.H", "output=b.H", "ngx=2", "iseed=5", "osx=9", "dgx=3"}).status, 0);
    ASSERT_EQ(shotrand(d, {"soufnc=spec.H", "output=c.H", "ngx=2", "iseed=6"}).status, 0);
    const std::string a = read_file(d.file("a.H@"));
    EXPECT_EQ(a.size(), 2u * 4 * 8);
    EXPECT_TRUE(a == read_file(d.file("b.H@")));
    EXPECT_FALSE(a == read_file(d.file("c.H@")));
    EXPECT_TRUE(a == expected_cube(kSpec, 2, 1, 1, 1, 5));
}

// The spectrum as a history file, through a pipeline, and as a history
// followed by its data in one stream give the same output.
TEST(Shotrand, SpectrumSourcesGiveTheSameOutput) {
    TempDir d;
    write_spectrum_files(d);
    write_file(d.file("inline.H"), kSpecHistory + "\t\tin=\"stdin\"\n\t\tdata_format=\"xdr_float\"\n\n\f\f\x04" +
                                       be_complex(kSpec));
    const std::vector<std::string> sources = {"soufnc=spec.H", "soufnc=cat spec.H |", "soufnc=inline.H",
                                              "soufnc=cat inline.H |"};
    const std::string want = expected_cube(kSpec, 2, 2, 1, 2, 3);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        std::string out = "o";
        out += std::to_string(k) + ".H";
        auto r = shotrand(d, {sources[k], "output=" + out, "ngx=2", "ngy=2", "nsy=2", "iseed=3"});
        ASSERT_EQ(r.status, 0) << sources[k] << "\n" << r.err;
        EXPECT_TRUE(read_file(d.file(out + "@")) == want) << sources[k];
    }
}

TEST(Shotrand, NoShotsStillWritesTheAxes) {
    TempDir d;
    write_spectrum_files(d);
    for (const char* zero : {"nsx=0", "nsy=0"}) {
        auto r = shotrand(d, {"soufnc=spec.H", "output=out.H", "nsx=2", "nsy=2", zero, "iseed=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("isx,isy"), std::string::npos) << zero;
        EXPECT_EQ(read_file(d.file("out.H@")), "") << zero;
        const std::string h = read_file(d.file("out.H"));
        const std::string n4 = zero[2] == 'x' ? "0" : "2", n5 = zero[2] == 'y' ? "0" : "2";
        EXPECT_NE(h.find("\t\tn4=" + n4 + "\n\t\td4=1\n\t\to4=0\n\t\tn5=" + n5 + "\n\t\td5=1\n\t\to5=0\n\t\tesize=8\n"),
                  std::string::npos)
            << h;
    }
}

// Requests whose shots would be empty or invalid, negative shot counts and
// seeds that keep the generator constant stop before the output exists.
TEST(Shotrand, EmptyOrInvalidRequestsAreRefused) {
    TempDir d;
    write_spectrum_files(d);
    write_file(d.file("none.H"), "\t\tn1=0\n\t\td1=0.5\n\t\to1=2.5\n\t\tin=\"" + d.file("spec.bin") +
                                     "\"\n\t\tdata_format=\"xdr_float\"\n");
    const std::string seed = " ERROR: iseed is a multiple of 2147483647, the generator would be constant: ";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"ngx=-4"}, " ERROR: ngx has to be at least 1: -4\n"},
        {{"ngx=0"}, " ERROR: ngx has to be at least 1: 0\n"},
        {{"ngy=0", "ngx=3"}, " ERROR: ngy has to be at least 1: 0\n"},
        {{"soufnc=none.H"}, " ERROR: n1 of soufnc has to be at least 1: 0\n"},
        {{"nsx=-1"}, " ERROR: nsx has to be at least 0: -1\n"},
        {{"nsy=-2", "nsx=0"}, " ERROR: nsy has to be at least 0: -2\n"},
        {{"iseed=2147483647"}, seed + "2147483647\n"},
        {{"iseed=-2147483647"}, seed + "-2147483647\n"},
        {{"iseed=-2147483647", "output=|cat"}, seed + "-2147483647\n"},
    };
    for (const auto& [extra, err] : cases) {
        std::vector<std::string> args = {"soufnc=spec.H", "output=out.H", "nsx=2", "iseed=1"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = shotrand(d, args);
        EXPECT_EQ(r.status, 3) << extra[0];
        EXPECT_EQ(r.err, err) << extra[0];
        EXPECT_EQ(r.out, "") << extra[0];
        EXPECT_NE(access(d.file("out.H").c_str(), F_OK), 0) << extra[0];
        EXPECT_NE(access(d.file("out.H@").c_str(), F_OK), 0) << extra[0];
    }
    // Seeds next to the constant ones, and 0, encode.
    for (const char* s : {"iseed=2147483646", "iseed=-2147483646", "iseed=0", "iseed=-2147483648"}) {
        auto r = shotrand(d, {"soufnc=spec.H", "output=out.H", "ngx=2", s});
        ASSERT_EQ(r.status, 0) << s << r.err;
        const std::string data = read_file(d.file("out.H@"));
        ASSERT_EQ(data.size(), 2u * 4 * 8) << s;
        EXPECT_FALSE(data.substr(0, 8) == data.substr(8, 8)) << s;
    }
}

// A shot that cannot be written ends the run, naming the tag; the new output
// is removed again.
TEST(Shotrand, FailedShotWriteIsFatal) {
    TempDir d;
    write_spectrum_files(d);
    ChildOptions opt;
    opt.cwd = d.path();
    opt.unset_env = {"DATAPATH"};
    const std::string dp = "datapath=" + d.path() + "/";
    auto r = testsupport::run_child(
        [&] {
            // Files may not grow past two shots of 512 bytes.
            struct rlimit lim = {1024, 1024};
            setrlimit(RLIMIT_FSIZE, &lim);
            signal(SIGXFSZ, SIG_IGN);
            const char* argv[] = {"shotrand", "soufnc=spec.H", "output=out.H", "ngx=16", "nsx=3",
                                  "iseed=1",  dp.c_str(),      nullptr};
            execv(kShotrand.c_str(), const_cast<char**>(argv));
            return 99;
        },
        opt);
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find(" isx,isy 3 1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"output\""), std::string::npos) << r.err;
    EXPECT_EQ(access(d.file("out.H").c_str(), F_OK), -1);
    EXPECT_EQ(access(d.file("out.H@").c_str(), F_OK), -1);
}

// Without any parameter and without a terminal the run is refused and leaves
// nothing behind: no output history, no data file.
TEST(Shotrand, RunWithoutParametersCreatesNothing) {
    TempDir d;
    ChildOptions opt;
    opt.cwd = d.path();
    opt.env["DATAPATH"] = d.path() + "/";
    opt.env["HOME"] = d.path();
    auto r = run_program(kShotrand, {"shotrand"}, opt);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "shotrand: Attempt to get parameter n1 from tag soufnc which is not a valid description file \n"
                     "history \"soufnc\" of tag soufnc cannot be read: No such file or directory\n");
    EXPECT_EQ(access(d.file("output").c_str(), F_OK), -1);
    EXPECT_EQ(access(d.file("output@").c_str(), F_OK), -1);
}

TEST(Shotrand, Failures) {
    TempDir d;
    write_spectrum_files(d);
    write_file(d.file("short.bin"), be_complex(kSpec).substr(0, 20));
    write_file(d.file("short.H"), kSpecHistory + "\t\tin=\"" + d.file("short.bin") +
                                      "\"\n\t\tdata_format=\"xdr_float\"\n");
    write_file(d.file("nod1.H"), "\t\tn1=4\n");

    // No seed: the summary lines come first, then the fatal message.
    auto r = shotrand(d, {"soufnc=spec.H", "output=out.H"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, " ngx, ngy, nws, nsx, nsy 1 1 4 1 1\n"
                     " ogx, ogy, ows, osx, osy 0 0 2.5 0 0\n"
                     " dgx, dgy, dws, dsx, dsy 1 1 0.5 1 1\n"
                     "shotrand: missing parameter value: iseed\n");
    EXPECT_EQ(r.out, "shotrand: missing parameter value: iseed\n");

    // History values missing: d1 is read before o1, both before anything else.
    r = shotrand(d, {"soufnc=nod1.H", "output=out.H", "iseed=1"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "shotrand: missing history value: d1 from file: soufnc\n");
    EXPECT_EQ(r.out, "shotrand: missing history value: d1 from file: soufnc\n");

    // No history for the spectrum at all.
    r = shotrand(d, {"soufnc=absent.H", "output=out.H", "iseed=1"});
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_EQ(r.err, "shotrand: Attempt to get parameter n1 from tag soufnc which is not a valid description file \n"
                     "history \"absent.H\" of tag soufnc cannot be read: No such file or directory\n");

    // A spectrum shorter than its history says.
    r = shotrand(d, {"soufnc=short.H", "output=out.H", "iseed=1"});
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find("soufnc"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ngx, ngy"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("isx,isy"), std::string::npos) << r.err;
}

namespace {

// shotrand in the directory d with datapath d/, optionally under a file-size
// limit (SIGXFSZ left at its default, as a shell leaves it).
ChildResult shotrand_in(const TempDir& d, std::vector<std::string> args, rlim_t fsize = 0,
                        int timeout_seconds = 60) {
    args.insert(args.begin(), "shotrand");
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.rfind("datapath=", 0) == 0; }))
        args.push_back("datapath=" + d.path() + "/");
    ChildOptions opt;
    opt.cwd = d.path();
    opt.unset_env = {"DATAPATH"};
    opt.timeout_seconds = timeout_seconds;
    return testsupport::run_child(
        [&] {
            signal(SIGXFSZ, SIG_DFL);
            if (fsize) {
                struct rlimit lim = {fsize, fsize};
                setrlimit(RLIMIT_FSIZE, &lim);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(kShotrand.c_str(), argv.data());
            return 99;
        },
        opt);
}

struct HardCase {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;  // a line of standard error (with the program's prefix)
    rlim_t fsize = 0;
};

void run_cases(const TempDir& d, const std::vector<HardCase>& cases,
               const std::function<void(const HardCase&, const ChildResult&)>& more = {}) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = shotrand_in(d, c.args, c.fsize, 20);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        if (more) more(c, r);
    }
}

}  // namespace

// A run that stops while it writes (a file-size limit, as a full disk or a
// quota would stop it), on a shot or on the axis entries after the last
// shot, leaves every file of the directory byte for byte as it was: an
// existing output as it was, and no output where there was none. The same
// run without the limit then writes the whole output.
TEST(Shotrand, StopsWhileWritingLeaveEveryFileAsItWas) {
    TempDir d;
    write_spectrum_files(d);
    struct Case {
        const char* what;
        int ngx, nsx;
        rlim_t limit;  // 0: the whole history's size less a few axis entries
        std::string err;
    };
    const Case cases[] = {
        // Shots of 512 bytes: the third one passes the limit.
        {"third shot", 16, 3, 1024, "shotrand: info_rite() : I/O error, tag \"output\"\n"},
        // One shot of 32 bytes, then the axis entries pass the limit.
        {"axis entries", 1, 1, 0, "shotrand: vakstrput() I/O error on output header for tag output\n"},
    };
    for (const auto& c : cases)
        for (const std::string name : {"o.H", "new.H"}) {
            SCOPED_TRACE(std::string(c.what) + " " + name);
            const std::vector<std::string> shape = {"soufnc=spec.H", "ngx=" + std::to_string(c.ngx),
                                                    "nsx=" + std::to_string(c.nsx), "iseed=1"};
            auto args = [&](const std::string& output) {
                std::vector<std::string> a = shape;
                a.push_back("output=" + output);
                return a;
            };
            // The whole output of the run, under another name.
            ASSERT_EQ(shotrand_in(d, args("whole.H")).status, 0);
            const std::string whole = read_file(d.file("whole.H"));
            const rlim_t limit = c.limit ? c.limit : whole.size() - 40;
            if (!c.limit) {
                ASSERT_GT(limit, read_file(d.file("whole.H@")).size());
            }
            // An earlier output (smaller than the limit: it has to be
            // copied), or none.
            write_file(d.file("o.H"), "\t\tn1=3\n\t\tesize=8\n\t\tin=\"" + d.file("o.H@") + "\"\n");
            write_file(d.file("o.H@"), std::string(24, '7'));
            unlink(d.file("new.H").c_str());
            unlink(d.file("new.H@").c_str());
            const auto before = testsupport::files_in(d);
            auto r = shotrand_in(d, args(name), limit);
            EXPECT_EQ(r.status, 23);
            // Under a limit this low the run's journal (its header names the
            // run's host and process) may reach it first: refused before any
            // write.
            EXPECT_TRUE(r.err.find(c.err) != std::string::npos ||
                        (!c.limit && r.err.find("the run cannot keep its journal") != std::string::npos &&
                         r.err.find(": File too large; make room for it") != std::string::npos &&
                         r.err.ends_with("; nothing was written\n")))
                << r.err;
            EXPECT_TRUE(testsupport::files_in(d) == before);

            r = shotrand_in(d, args(name));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(d.file(name + "@")) == read_file(d.file("whole.H@")));
            std::string body = history_body(whole);
            body.replace(body.find("whole.H@"), 8, name + "@");
            EXPECT_EQ(history_body(read_file(d.file(name))), body);
        }
}

// Repeat counts, sizes and limits that used to crash or kill the program end
// with their result or with a message and status 23.
TEST(ShotrandHardening, CrashesEndWithResultOrMessage) {
    TempDir d;
    write_spectrum_files(d);
    write_file(d.file("huge.H"), "\t\tn1=99999999999999\n\t\td1=1\n\t\to1=0\n");
    const std::vector<std::string> base = {"soufnc=spec.H", "iseed=1"};
    auto with_base = [&](std::vector<std::string> a) {
        a.insert(a.begin(), base.begin(), base.end());
        return a;
    };
    run_cases(d, {
        {"repeat count on timeout", with_base({"output=|cat", "timeout=2000000*1"}), 0, "isx,isy 1 1\n"},
        {"repeat count on isoutstream", with_base({"output=|cat", "isoutstream=2000000*1"}), 0, "isx,isy 1 1\n"},
        {"shot too large for memory", with_base({"output=o.H", "ngx=100000", "ngy=100000"}), 23,
         "shotrand: alloc(vak):can't allocate 320000000000 bytes for one shot (ngx*ngy*n1 of soufnc "
         "complex samples)\n"},
        {"count past a 4-byte integer", {"soufnc=huge.H", "output=o.H", "iseed=1"}, 23,
         "shotrand: value 99999999999999 of n1 does not fit a 4-byte integer\n"},
        {"file-size limit", with_base({"output=o.H", "ngx=16", "nsx=3"}), 23,
         "info_rite(): File too large\n", 1024},
    }, [](const HardCase& c, const ChildResult& r) {
        if (c.status == 0) {
            EXPECT_NE(r.out.find("\t\tesize=8\n"), std::string::npos) << r.out;
        }
    });
}

// Runs that would overwrite their own input, follow a planted link or write
// into a file of a cut name are refused before anything is written.
TEST(ShotrandHardening, DataAreNeverLostOrMisplaced) {
    TempDir d;
    write_spectrum_files(d);
    const std::string spec_h = read_file(d.file("spec.H")), spec_bin = read_file(d.file("spec.bin"));
    mkdir(d.file("shared").c_str(), 0777);
    chmod(d.file("shared").c_str(), 01777);
    write_file(d.file("victim"), "precious");
    // Planted by another user (root can give it away, where the user
    // namespace maps that user); the user's own link there would be followed.
    const bool planted = testsupport::cannot_give_files_to(12345).empty();
    ASSERT_EQ(symlink(d.file("victim").c_str(), d.file("shared/o.H@").c_str()), 0);
    if (planted) {
        ASSERT_EQ(lchown(d.file("shared/o.H@").c_str(), 12345, -1), 0);
    }
    const std::string long_name = std::string(300, 'n') + ".H";
    const std::string long_dir = d.file(std::string(250, 'p')) + "/";
    mkdir(long_dir.c_str(), 0755);
    write_file(d.file("long.par"), "datapath='" + long_dir + "'\n");  // quoted: TMPDIR may hold blanks
    std::vector<HardCase> cases = {
        {"output is the input's history", {"soufnc=spec.H", "output=spec.H", "iseed=1"}, 23,
         "shotrand: history \"spec.H\" of tag output is the same file as history \"spec.H\" of tag "
         "soufnc; a run never writes over its own input\n"},
        {"output data onto the input's data", {"soufnc=spec.H", "output=o.H", "output.out=spec.bin", "iseed=1"}, 23,
         "shotrand: data file \"spec.bin\" of tag output is the same file as data file \"" + d.file("spec.bin") +
             "\" of tag soufnc; a run never writes over its own input\n"},
        {"planted link in a shared data directory",
         {"soufnc=spec.H", "output=o.H", "iseed=1", "datapath=" + d.file("shared") + "/"}, 23,
         "shotrand: data file " + d.file("shared/o.H@") + " for tag \"output\" is reached through the link " +
             d.file("shared/o.H@") + ", which lies in a directory writable by others and belongs neither to you nor "
             "to that directory's owner\n"},
        {"new file in a shared data directory",
         {"soufnc=spec.H", "output=p.H", "iseed=1", "datapath=" + d.file("shared") + "/"}, 0, " isx,isy 1 1\n"},
        {"own file in a shared data directory, again",
         {"soufnc=spec.H", "output=p.H", "iseed=1", "datapath=" + d.file("shared") + "/"}, 0, " isx,isy 1 1\n"},
        {"over-long output name", {"soufnc=spec.H", "output=" + long_name, "iseed=1"}, 23,
         "command-line word of 309 characters is longer than 255: output=" + std::string(33, 'n') +
             "...; give it in a parameter file read by par=FILE, where a value may be longer\n"},
        {"over-long data path", {"soufnc=spec.H", "output=o.H", "iseed=1", "datapath=" + long_dir}, 23,
         "is longer than 255: " + ("datapath=" + long_dir).substr(0, 40) + "...; give it in a parameter file"},
        {"the same data path through par=",
         {"soufnc=spec.H", "output=q.H", "iseed=1", "datapath=" + d.path() + "/", "par=long.par"}, 0,
         " isx,isy 1 1\n"},
    };
    if (!planted) cases.erase(cases.begin() + 2);
    run_cases(d, cases);
    EXPECT_EQ(read_file(d.file("spec.H")), spec_h);
    EXPECT_EQ(read_file(d.file("spec.bin")), spec_bin);
    if (planted) {
        EXPECT_EQ(read_file(d.file("victim")), "precious");
    }
    EXPECT_EQ(read_file(d.file("shared/p.H@")).size(), 4u * 8);
    EXPECT_NE(access(d.file(long_name.substr(0, 255)).c_str(), F_OK), 0);
    EXPECT_NE(access(d.file(std::string(250, 'p') + "o.H@").c_str(), F_OK), 0);
    EXPECT_EQ(read_file(long_dir + "q.H@").size(), 4u * 8);
}

// A NUL byte in the data path of a ".datapath" would cut the data file's
// name to another file's: the run is refused and that file stays as it was.
// A ".datapath" ends its path at a blank: a short directory, whatever TMPDIR
// is (here and below).
TEST(ShotrandHardening, NulInTheDataPathIsRefused) {
    TempDir d(testsupport::kShortPath);
    write_spectrum_files(d);
    write_file(d.file("important"), "precious");
    write_file(d.file(".datapath"), "datapath=" + d.file("important") + std::string(1, '\0') + "x\n");
    ChildOptions opt;
    opt.cwd = d.path();
    opt.env["HOME"] = d.path();
    opt.unset_env = {"DATAPATH"};
    auto r = run_program(kShotrand, {"shotrand", "soufnc=spec.H", "output=o.H", "iseed=1"}, opt);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "shotrand: data path file .datapath holds a NUL byte in its data path\n");
    EXPECT_EQ(read_file(d.file("important")), "precious");
    EXPECT_NE(access(d.file("o.H").c_str(), F_OK), 0);
}

// In a directory others can write, a ".datapath" another user left there is
// not used (the data go where the user's own one at home says, with a
// warning naming it), and the user's own link there as the output history is
// followed.
TEST(ShotrandHardening, PlantedDatapathIsSkippedOwnLinkFollowed) {
    if (const std::string why = testsupport::cannot_give_files_to(12345); !why.empty()) GTEST_SKIP() << why;
    TempDir d(testsupport::kShortPath);
    write_spectrum_files(d);
    for (const char* dir : {"shared", "theirs", "mine", "home"}) ASSERT_EQ(mkdir(d.file(dir).c_str(), 0755), 0);
    ASSERT_EQ(chmod(d.file("shared").c_str(), 01777), 0);
    write_file(d.file("shared/.datapath"), "datapath=" + d.file("theirs") + "/\n");
    ASSERT_EQ(lchown(d.file("shared/.datapath").c_str(), 12345, -1), 0);
    write_file(d.file("home/.datapath"), "datapath=" + d.file("mine") + "/\n");
    write_file(d.file("mine/o.H"), "");
    ASSERT_EQ(symlink(d.file("mine/o.H").c_str(), d.file("shared/o.H").c_str()), 0);
    ChildOptions opt;
    opt.cwd = d.file("shared");
    opt.env["HOME"] = d.file("home");
    opt.unset_env = {"DATAPATH"};
    auto r = run_program(kShotrand, {"shotrand", "soufnc=" + d.file("spec.H"), "output=o.H", "iseed=1"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("warning: data path file .datapath belongs to another user in a directory writable by "
                          "others; it is not used\n", 0), 0u) << r.err;
    EXPECT_EQ(read_file(d.file("mine/o.H@")).size(), 4u * 8);
    EXPECT_NE(read_file(d.file("mine/o.H")).find("in=\"" + d.file("mine/o.H@") + "\""), std::string::npos);
    EXPECT_NE(access(d.file("theirs/o.H@").c_str(), F_OK), 0);
}

// Parameter files must be regular files, wherever par= stands; a history is
// read up to 64 MiB.
TEST(ShotrandHardening, NoUnboundedWaitOrRead) {
    TempDir d;
    write_spectrum_files(d);
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0644), 0);
    mkdir(d.file("dir").c_str(), 0755);
    write_file(d.file("parin.H"), read_file(d.file("spec.H")) + "\t\tpar=fifo\n");
    run_cases(d, {
        {"par names a FIFO", {"par=fifo", "soufnc=spec.H", "output=o.H", "iseed=1"}, 23,
         "shotrand: par file fifo is not a regular file\n"},
        {"par names a directory", {"par=dir", "soufnc=spec.H", "output=o.H", "iseed=1"}, 23,
         "shotrand: par file dir is not a regular file\n"},
        {"par in a history names a FIFO", {"soufnc=parin.H", "output=o.H", "iseed=1"}, 23,
         "shotrand: par file fifo is not a regular file\n"},
        {"endless history", {"soufnc=/dev/zero", "output=o.H", "iseed=1"}, 23,
         "shotrand: history \"/dev/zero\" of tag soufnc is larger than 64 MiB\n"},
    });
}

// Outputs to a pipe or to standard output get their whole history; an output
// history that cannot be opened is named at once, with the system's reason.
TEST(ShotrandHardening, OutputsWhereTheUserAsked) {
    TempDir d;
    write_spectrum_files(d);
    mkdir(d.file("dir.H").c_str(), 0755);
    const std::string axes = "\t\tn5=1\n\t\td5=1\n\t\to5=0\n\t\tesize=8\n";
    run_cases(d, {
        {"history into a pipe", {"soufnc=spec.H", "output=|cat", "iseed=1", "timeout=1"}, 0, " isx,isy 1 1\n"},
        {"standard output", {"soufnc=spec.H", "output=stdout", "iseed=1", "timeout=1"}, 0, " isx,isy 1 1\n"},
        {"history that cannot be written", {"soufnc=spec.H", "output=dir.H", "iseed=1"}, 23,
         "vakstrhead, openfile(): Is a directory\nshotrand: cannot open history \"dir.H\" of output tag output "
         "for writing\n"},
    }, [&](const HardCase& c, const ChildResult& r) {
        if (c.status != 0) {
            EXPECT_EQ(r.err.find("isx,isy"), std::string::npos) << r.err;
            return;
        }
        // The axes come before the data, which follow the history's end.
        const std::size_t at = r.out.find(axes);
        EXPECT_NE(at, std::string::npos) << r.out;
        EXPECT_GE(r.out.size(), at + axes.size() + 4 * 8);
    });
    EXPECT_NE(access(d.file("null@").c_str(), F_OK), 0);
}

// Without /proc the program takes its words from its command line.
TEST(Shotrand, RunsWithoutProc) {
    if (const std::string why = testsupport::why_no_empty_proc(); !why.empty()) GTEST_SKIP() << why;
    TempDir d;
    write_spectrum_files(d);
    ChildOptions opt;
    opt.cwd = d.path();
    opt.unset_env = {"DATAPATH"};
    const auto r = testsupport::run_without_proc(
        kShotrand, {"shotrand", "soufnc=spec.H", "output=out.H", "ngx=2", "nsy=2", "iseed=4", "datapath=" + d.path() + "/"},
        opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(d.file("out.H@")) == expected_cube(kSpec, 2, 1, 1, 2, 4));
}

// SIGKILL at every call of a shotrand run that changes a file, over an
// existing output and into a new one (history here, data in the data path):
// the same command again ends with status 0 and the output of one run, with
// nothing of either run left in any place.
class KeepingShotrand : public ::testing::TestWithParam<std::tuple<int, long>> {};
constexpr long kKillShards = 2;

TEST_P(KeepingShotrand, AKilledRunIsPutRightByTheSameCommandAgain) {
    const auto& [existing, shard] = GetParam();
    const std::string name = existing ? "o.H" : "new.H";
    TempDir d;
    write_spectrum_files(d);
    const std::string data = d.file("data"), tmp = d.file("tmp");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    const testsupport::KilledAtEachCall k{
        [&] {
            if (name == "o.H") {
                write_file(d.file("o.H"), "\t\tn1=3\n\t\tesize=8\n\t\tin=\"" + data + "/o.H@\"\n");
                write_file(data + "/o.H@", std::string(24, '7'));
            } else {
                unlink(d.file("new.H").c_str());
                unlink((data + "/new.H@").c_str());
            }
        },
        [&](const std::map<std::string, std::string>& env) {
            ChildOptions opt;
            opt.cwd = d.path();
            opt.unset_env = {"DATAPATH"};
            opt.env = env;
            testsupport::preload(opt.env, WEMVA_KILL_AT_CALL);
            opt.env["TMPDIR"] = tmp;
            return run_program(kShotrand, {"shotrand", "soufnc=spec.H", "ngx=4", "nsx=3", "iseed=1",
                                           "output=" + name, "datapath=" + data + "/"},
                               opt);
        },
        [&] { return testsupport::undated_files_in({{d.path(), ""}, {data, "data/"}, {tmp, "tmp/"}}); }};
    k.lay();
    ASSERT_EQ(k.run({}).status, 0);
    const auto once = k.state();
    testsupport::kill_at_each_call(
        k, d.file("calls"), [&](long, const auto& now) { EXPECT_TRUE(now == once); }, {shard, kKillShards});
}

// Over an existing output or into a new one, then the shard of the kills.
INSTANTIATE_TEST_SUITE_P(, KeepingShotrand,
                         ::testing::Combine(::testing::Values(1, 0), ::testing::Range(0L, kKillShards)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "existing" : "new") + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

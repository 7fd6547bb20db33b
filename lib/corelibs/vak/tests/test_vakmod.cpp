/*
 * Checks a history-file and parameter library from the outside: small driver programs run as child
 * processes, and their exit status, both output streams and the files they leave are compared with
 * exact text. A test first writes its history files into a temporary directory, then picks a
 * driver case through the VAK_DRIVER_CASE environment variable and passes parameters as key=value
 * words. Library errors end the child with status 23, so they are tested by running it to its end.
 * Two small helpers are called directly in the test process, and one test runs a lambda through
 * run_lib instead of a driver.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "lib_child.h"
#include "vak.h"
#include "vak_rawio.h"
#include "vak_stream.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// kDriver is the path that gets executed, while kProg is passed as the program name. Fatal
// messages start with that name, so the expected texts are built from kProg and do not depend on
// the build directory.
const std::string kDriver = std::string(WEMVA_TEST_BIN_DIR) + "/vakmod_driver";
const std::string kProg = "./vakmod_driver";

// A working directory holding the history "vel" (also the input history).
class VakMod : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so files written by one test are not
    // seen by the next.
    TempDir dir;
    void SetUp() override {
        // The xs list has gaps at elements 2 and 4, and ws is a single list of two values. The
        // tests of list reading depend on both shapes, and other tests on the exact numbers, so a
        // change here alters expected output further down.
        write_file(dir.file("vel"),
                   "n1=10 n2=3 n3=4 esize=4\n"
                   "d1=0.5 f1=y f2=1 f3=n label=abc\n"
                   "xs1=5 xs3=7 ws=5,6\n");
    }
    // The word list is taken by value because the program name is inserted in front of it. With
    // the working directory set to the temporary one, relative names such as head=out.H or
    // stdin=vel refer to files there.
    ChildResult run(const std::string& what, std::vector<std::string> words) {
        ChildOptions opt;
        opt.cwd = dir.path();
        opt.env["VAK_DRIVER_CASE"] = what;
        opt.env["DATAPATH"] = dir.path() + "/";
        words.insert(words.begin(), kProg);
        return run_program(kDriver, words, opt);
    }
    // A fatal end: status 23 and the message on both streams.
    void expect_fatal(const ChildResult& r, const std::string& message) {
        // The error stream must hold the message and nothing else, whereas standard output is only
        // searched for it, since a case may print results before it fails.
        EXPECT_EQ(r.status, 23) << r.out << r.err;
        EXPECT_EQ(r.err, kProg + ": " + message + "\n");
        EXPECT_NE(r.out.find(kProg + ": " + message + "\n"), std::string::npos) << r.out;
    }
};

}  // namespace

TEST_F(VakMod, CommandLineScalarsWithAndWithoutDefaults) {
    struct Case {
        std::vector<std::string> words;
        const char* out;
    };
    // The text cases show the field widths: "toolongword" is cut to five characters for oper and
    // seven for seven. A short value is not blank padded: "phspi" in the seven-character field is
    // followed by a zero byte and an untouched Z. For memchk, y and 1 give 1, but "true" gives 0
    // even though the default is 1.
    const Case cases[] = {
        {{}, "nws=1 memchk=1 vsfc=1.5 oper=[ssfpi] seven=[ab     ]\n"},
        {{"nws=4", "memchk=n", "vsfc=3.25", "oper=phspi"},
         "nws=4 memchk=0 vsfc=3.25 oper=[phspi] seven=[phspi\\0Z]\n"},
        {{"memchk=y"}, "nws=1 memchk=1 vsfc=1.5 oper=[ssfpi] seven=[ab     ]\n"},
        {{"memchk=1"}, "nws=1 memchk=1 vsfc=1.5 oper=[ssfpi] seven=[ab     ]\n"},
        {{"memchk=true"}, "nws=1 memchk=0 vsfc=1.5 oper=[ssfpi] seven=[ab     ]\n"},
        {{"oper=toolongword"}, "nws=1 memchk=1 vsfc=1.5 oper=[toolo] seven=[toolong]\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> w = c.words;
        w.push_back("head=/dev/null");
        auto r = run("param_scalars", w);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    expect_fatal(run("param_required", {"head=/dev/null"}), "missing parameter value: nws");
}

TEST_F(VakMod, EchoFollowsTheSwitchesAndTheAlternateTag) {
    auto r = run("echo", {"head=out.H", "mode=tomfwd"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = read_file(dir.file("out.H"));
    EXPECT_NE(out.find("\t\tFrom par: vsfc=2.5\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("nws="), std::string::npos) << out;  // echo off
    EXPECT_EQ(out.find("nx="), std::string::npos) << out;   // went to dvel
    // A history line without a tag: "out" while the echo is on, never the
    // alternate tag.
    EXPECT_EQ(out.find("quiet="), std::string::npos) << out;
    EXPECT_NE(out.find("\t\tloud=2\n"), std::string::npos) << out;
    std::string dvel = read_file(dir.file("dvel"));
    EXPECT_EQ(dvel.find("loud="), std::string::npos) << dvel;
    // Both lines are searched as one string, so they must be adjacent and in this order. The text
    // value is echoed in quotes, the number without.
    EXPECT_NE(dvel.find("\t\tFrom par: nx=7\n\t\tFrom either: mode=\"tomfwd\"\n"),
              std::string::npos)
        << dvel;
    // A tag longer than its 256-character field would name another data set.
    expect_fatal(run("long_alternate", {"head=/dev/null"}),
                 "set_alternate_putch: tag longer than 256 characters: " + std::string(257, 't'));
}

TEST_F(VakMod, ArrayReadersWholeListOrElementByElement) {
    // The required ns comes as one list, while xs2=4 replaces a single element and leaves xs1 at
    // its default, hence 0.5,4.
    auto whole = run("param_array", {"head=out.H", "ns=1,2,3", "xs2=4"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.out, "ns=1,2,3 xs=0.5,4\n");
    // The whole-list echo is written with the echo off.
    EXPECT_NE(read_file(dir.file("out.H")).find("        From par: ns=1,2,3\n\n"),
              std::string::npos);
    auto elements = run("param_array", {"head=/dev/null", "ns1=4", "ns2=5", "ns3=6"});
    ASSERT_EQ(elements.status, 0) << elements.err;
    EXPECT_EQ(elements.out, "ns=4,5,6 xs=0.5,0.25\n");
    // With ns1 and ns3 given, the gap at ns2 is fatal and is named, because ns has no default to
    // fall back on.
    expect_fatal(run("param_array", {"head=/dev/null", "ns1=4", "ns3=6"}),
                 "missing parameter value: ns2");
}

TEST_F(VakMod, ElementNamesPastThreeDigits) {
    std::string par;
    // Defines ns1 to ns999, so element 1000 is the first one missing and the messages below show
    // how its name is formed.
    for (int k = 1; k <= 999; ++k) par += "ns" + std::to_string(k) + "=" + std::to_string(k) + "\n";
    write_file(dir.file("p"), par);
    write_file(dir.file("w"), "ws100=2.5 ws1000=7.5 ws10=1\n");
    const std::vector<std::string> words{"head=/dev/null", "stdin=w", "par=p"};
    auto three = run("element_names", words);
    // Keeps only what was printed before the fatal message, which also appears on standard output.
    EXPECT_EQ(three.out.substr(0, three.out.find(kProg)), "ws100=2.5 ws1000=7.5\n");
    // A three-digit index field cannot hold 1000, so the name comes out as ns***. With want_four=1
    // the same missing element is reported as ns1000.
    expect_fatal(three, "missing parameter value: ns***");
    std::vector<std::string> w4 = words;
    w4.push_back("want_four=1");
    expect_fatal(run("element_names", w4), "missing parameter value: ns1000");
}

TEST_F(VakMod, ListLinesIntoAHistory) {
    auto r = run("history_lists", {"head=/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string h = read_file(dir.file("h"));
    // The 20 values of a share one line that starts with eight blanks and is followed by an empty
    // line. The values of b, checked up to 21, get a tabbed line each with a numbered key.
    EXPECT_NE(h.find("        a=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20\n\n"),
              std::string::npos)
        << h;
    std::string lines;
    for (int k = 1; k <= 21; ++k) lines += "\t\tb" + std::to_string(k) + "=" + std::to_string(k) + "\n";
    EXPECT_NE(h.find(lines), std::string::npos) << h;
    // Reals are written with a leading zero and six decimals, so 1.5 becomes 0.150000E+01 and
    // 0.001 becomes 0.100000E-02.
    EXPECT_NE(h.find("vs=0.150000E+01,-0.250000E+00,0.100000E-02\n\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\t\tk=5\n\t\tt=\"abc\"\n"), std::string::npos) << h;
}

TEST_F(VakMod, ExistFileAndPureHelpers) {
    auto r = run("exist", {"head=/dev/null", "csou=a.H"});
    EXPECT_EQ(r.out, "10\n");
    // The array fills all eight places without a terminating zero, so the string below is built
    // with an explicit length. Inner blanks go too: the letters close up to the left and the field
    // is filled again with blanks.
    char f[8] = {'a', ' ', 'b', ' ', ' ', 'c', ' ', ' '};
    vak::strip_blanks(f);
    EXPECT_EQ(std::string(f, 8), "abc     ");
    // The name fills three characters: one-digit axes get a trailing blank, two-digit axes use the
    // full width.
    EXPECT_EQ(vak::axisname(3).view(), "n3 ");
    EXPECT_EQ(vak::axisname(7).view(), "n7 ");
    EXPECT_EQ(vak::axisname(10, "d").view(), "d10");
    EXPECT_EQ(vak::axisname(12, "d").view(), "d12");
}

TEST_F(VakMod, HistoryValuesOfATag) {
    auto r = run("aux_values", {"head=/dev/null"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The history has no nz, so 9 is not read from it. The three flags y, 1 and n print as 110,
    // and the bytes after the zero that ends abc keep their earlier content zz.
    EXPECT_EQ(r.out, "n1=10 nz=9 d1=0.5 f=110 label=[abc\\0zz]\n");
    // The key in its 128-character field carries its padding into the message.
    expect_fatal(run("aux_missing", {"head=/dev/null"}),
                 "missing history value: nz" + std::string(126, ' ') + " from file: vel");
}

// An update history that did not exist: a missing value says so, and adds
// that it was created empty only where the file stays (data reached the tag
// first); otherwise the fatal end removes the history again.
TEST(VakModUpdate, AbsentHistoryIsNamedAsTheRunLeavesIt) {
    for (const bool data : {false, true}) {
        SCOPED_TRACE(data ? "data written" : "nothing written");
        TempDir d;
        // The lambda is the body of the child program, and u=u.H ties the tag u to a file that
        // does not exist yet.
        auto r = testsupport::run_lib(d.path(), {"u=u.H"}, [data] {
            auxinout("u");
            const float x[2] = {1.0f, 2.0f};
            // Writing two floats, 8 bytes, is the only difference between the two passes, and it
            // decides whether the history stays.
            if (data) srite("u", x, sizeof x);
            int n = 0;
            // The new history holds no n1, so this call ends the child with status 23 and the
            // return below is not reached.
            vak::from_aux_int("u", "n1", n);
            return 0;
        });
        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(r.err, std::string("./prog: missing history value: n1 from file: u\nhistory \"u.H\" of tag u did not "
                                     "exist") +
                             (data ? " (it was created empty)" : "") + "\n");
        // The file must exist exactly when data was written, which ties the wording of the message
        // to what is left on disk.
        EXPECT_EQ(access(d.file("u.H").c_str(), F_OK) == 0, data);
    }
}

TEST_F(VakMod, MissingValueMessagesOfEachSource) {
    const std::vector<std::string> in{"head=/dev/null", "stdin=vel"};
    expect_fatal(run("history_missing", in), "missing history value: nz");
    expect_fatal(run("either_missing", in), "missing either value: nz");
    expect_fatal(run("old_missing", in), "missing old value: n1");  // n1 is only in the history
    auto r = run("either_old", {"head=/dev/null", "stdin=vel", "n2=8"});
    // A command line value wins over the history: n2 is 8 rather than 3, while n1 still comes from
    // vel. The old lookup sees only the command line, which is why n1 is missing for it above.
    EXPECT_EQ(r.out, "either n1=10 n2=8 old n2=8\n");
}

TEST_F(VakMod, PairedLookupTakesOneSideFromTheHistory) {
    // With want_flag=1, v1 takes n2=3 from the history and v2 takes 44 from the command line. With
    // want_flag=0 the sides swap: v2 is 3, and v1 gets 11, as no n2 is given.
    auto t = run("conj", {"head=t.H", "stdin=vel", "want_flag=1", "n2=44"});
    EXPECT_EQ(t.out, "v1=3 v2=44\n");
    auto f = run("conj", {"head=f.H", "stdin=vel", "want_flag=0"});
    EXPECT_EQ(f.out, "v1=11 v2=3\n");
    // The side not taken from the history is recorded under the plain key.
    EXPECT_NE(read_file(dir.file("t.H")).find("\t\tn2=44\n"), std::string::npos);
    EXPECT_NE(read_file(dir.file("f.H")).find("\t\tn2=11\n"), std::string::npos);
    write_file(dir.file("other"), "n1=1 esize=4\n");
    expect_fatal(run("conj", {"head=/dev/null", "stdin=other", "want_flag=1"}),
                 "missing history value: n2");
}

TEST_F(VakMod, HistoryListsWholeOrByElement) {
    auto r = run("history_array", {"head=/dev/null", "stdin=vel"});
    EXPECT_EQ(r.status, 23);
    // Elements absent from the history keep what the array held: xs2 and xs4 stay 0, and the two
    // values of ws leave the last two places at -1. The later fatal end names xs2, the first gap.
    EXPECT_EQ(r.out.substr(0, r.out.find(kProg)), "xs=5,0,7,0\nws=5,6,-1,-1\n");
    EXPECT_EQ(r.err, kProg + ": missing history value: xs2\n");
}

TEST_F(VakMod, DimensionsAndTheEsizeRules) {
    struct Case {
        const char* what;
        const char* history;
        std::vector<std::string> words;
        int status;
        // Holds the full standard output when status is 0, otherwise the message without its
        // program name prefix.
        const char* out_or_message;
    };
    const char* h4 = "n1=10 n2=3 n3=4 esize=4\n";
    const char* h8 = "n1=10 n2=3 n3=4 esize=8\n";
    const char* h2 = "n1=10 n2=3 n3=4 esize=2\n";
    const char* kOverflow = "axis length overflows a 4-byte integer";
    // want_esize=48 accepts element sizes 4 and 8 and counts the first axis in 4-byte units, so
    // n1=10 with esize=8 gives 20; aux_dim and either_dim refuse that setting. An absent n4 counts
    // as 1, but an absent n1 is fatal. Compression multiplies axes together: 3*4=12 in the second
    // place, or 10*3*4=120 for a single dimension. The overflow cases go past 2147483647, for
    // example 2000000000*2 or 70000*70000.
    const Case cases[] = {
        {"history_dim", h4, {"want_dims=4"}, 0, "10,3,4,1\n"},
        {"history_dim", h4, {"want_dims=3", "want_esize=48"}, 0, "10,3,4\n"},
        {"history_dim", h8, {"want_dims=3", "want_esize=48"}, 0, "20,3,4\n"},
        {"history_dim", h2, {"want_dims=3", "want_esize=48"}, 23, "esize /= 4 or 8"},
        {"history_dim", h8, {"want_dims=3"}, 23, "esize /= 4"},
        {"history_dim", h8, {"want_dims=3", "want_esize=8"}, 0, "10,3,4\n"},
        {"history_dim", h4, {"want_dims=3", "want_esize=8"}, 23, "wrong esize"},
        {"history_dim", h4, {"want_dims=3", "want_compress=y"}, 0, "10,12,1\n"},
        {"history_dim", h4, {"want_dims=1", "want_compress=y"}, 0, "120\n"},
        {"history_dim", "n2=3 esize=4\n", {"want_dims=2"}, 23, "missing history value: n1"},
        {"history_dim", "n1=3\n", {}, 23, "missing history value: esize"},
        {"history_dim_array", h8, {"want_dims=4", "want_esize=48"}, 0, "20,3,4,1\n"},
        // Lengths past a 4-byte integer end the run instead of wrapping.
        {"history_dim", "n1=2000000000 esize=8\n", {"want_esize=48"}, 23, kOverflow},
        {"history_dim", "n1=10 n2=70000 n3=70000 esize=4\n", {"want_dims=2", "want_compress=y"}, 23, kOverflow},
        {"history_dim", "n1=70000 n2=70000 esize=4\n", {"want_compress=y"}, 23, kOverflow},
        {"aux_dim_array", "n1=2000000000 esize=8\n", {"want_esize=48"}, 23, kOverflow},
        {"aux_dim", h4, {"want_dims=3", "want_esize=48"}, 23, "wrong esize"},
        {"aux_dim", h8, {"want_dims=3", "want_esize=48"}, 23, "wrong esize"},
        {"aux_dim", h4, {"want_dims=3"}, 0, "10,3,4\n"},
        {"aux_dim", "n2=3 esize=4\n", {"want_dims=2"}, 23, "missing history value: n1 from file: vel"},
        {"aux_dim_array", h8, {"want_dims=2", "want_esize=48"}, 0, "20,3\n"},
        {"aux_dim_array", "n1=3\n", {}, 23, "missing history value: esize from file: vel"},
        {"either_dim", h4, {"want_dims=3", "n1=6"}, 0, "6,3,4\n"},
        {"either_dim", h4, {"want_dims=3", "want_esize=48"}, 23, "wrong esize"},
        {"either_dim", "n1=10 esize=4\n", {"want_dims=2"}, 23, "missing either value: n2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.history);
        // Each case replaces vel before its run, so the cases do not depend on their order.
        write_file(dir.file("vel"), c.history);
        std::vector<std::string> w = c.words;
        w.push_back("head=/dev/null");
        w.push_back("stdin=vel");
        auto r = run(c.what, w);
        if (c.status == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.out_or_message);
        } else {
            expect_fatal(r, c.out_or_message);
        }
    }
}

TEST_F(VakMod, NumberOfDataAxes) {
    write_file(dir.file("vel"), "n1=100 n2=1 n3=20 n4=1\n");
    write_file(dir.file("one"), "n1=100\n");
    auto r = run("ndim", {"head=/dev/null", "stdin=one"});
    // The first number belongs to the file one and the second to vel. Trailing axes of length 1
    // are not counted, so n4=1 is dropped, but n2=1 still counts because n3=20 follows it, which
    // gives 3.
    EXPECT_EQ(r.out, "1 3\n");
    write_file(dir.file("none"), "n2=5\n");
    expect_fatal(run("ndim", {"head=/dev/null", "stdin=none"}),
                 "invalid vaklib3d dataset,in, n1 must exist and by a single integer ");
}

TEST_F(VakMod, NumberOfGridAxes) {
    write_file(dir.file("vel"), "n1=10 gff=grid.H\n");
    write_file(dir.file("grid.H"), "n2_grid=5 n3_grid=4 n4_grid=1\n");
    // The grid axes come from the file named by gff. The last axis has length 1 and is not
    // counted, so the result is 3.
    EXPECT_EQ(run("grid", {"head=/dev/null"}).out, "3\n");
    write_file(dir.file("vel"), "n1=10 gff=-1\n");
    // A gff of -1 names no grid file and is fatal; with want_open=0 the same history ends in a
    // different message.
    expect_fatal(run("grid", {"head=/dev/null"}), "Error: VAK77, NEED VAK90!");
    expect_fatal(run("grid", {"head=/dev/null", "want_open=0"}), "Error: No VAK history file!");
}

namespace {

const std::string kArrays = std::string(WEMVA_TEST_BIN_DIR) + "/vakarray_driver";

// The caller passes the directory so that several runs can share it: the reading cases need the
// files left by an earlier "write" run. Here the data path is given as a command line word instead
// of through the environment.
ChildResult run_arrays(const TempDir& dir, const std::string& what) {
    ChildOptions opt;
    opt.cwd = dir.path();
    opt.env["VAK_DRIVER_CASE"] = what;
    return run_program(kArrays, {"./vakarray_driver", "head=/dev/null",
                                 "datapath=" + dir.path() + "/"},
                       opt);
}

}  // namespace

TEST(VakArrays, RoundTripsOfEveryRankRealAndComplex) {
    TempDir dir;
    auto w = run_arrays(dir, "write");
    // Stops the test at once on failure, since the read run has nothing to read without these
    // files.
    ASSERT_EQ(w.status, 0) << w.err;
    auto r = run_arrays(dir, "read");
    EXPECT_EQ(r.out.substr(0, r.out.find("./vakarray_driver")),
              "r1 ok\nr2 ok\nr3 ok\nr4 ok\nr5 ok\nc1 ok\nc2 ok\nc3 ok\nc4 ok\nc5 ok\n"
              "z 1 1 2 3\n"
              "p2 11 12 21 22 31 32 41 42\n");
    // A read that gets fewer bytes than asked ends the run naming the tag.
    EXPECT_EQ(r.status, 23);
    // 28 of 32 bytes means that seven of eight 4-byte values were there, so a short read is an
    // error and not a partly filled array.
    EXPECT_EQ(r.err, "./vakarray_driver: vak_read_2d: short read of tag s7: 28 of 32 bytes\n");
}

TEST(VakArrays, SmallerFirstDimensionAndLimits) {
    TempDir dir;
    ASSERT_EQ(run_arrays(dir, "write").status, 0);
    auto r = run_arrays(dir, "read_dim");
    ASSERT_EQ(r.status, 0) << r.err;
    // The eight values of p2 are packed at the front of a twelve-value array, and the last four
    // places keep their initial -1.
    EXPECT_EQ(r.out, " 11 12 21 22 31 32 41 42 -1 -1 -1 -1\n");
    auto big = run_arrays(dir, "too_big");
    EXPECT_EQ(big.status, 23);
    // The array of 48 bytes holds twelve 4-byte values, and the request for 80 bytes is refused
    // with both sizes and the tag in the message.
    EXPECT_EQ(big.err, "./vakarray_driver: vak_read_2d: 80 bytes asked of an array of 48 bytes, tag p2\n");
    auto tag = run_arrays(dir, "long_tag");
    EXPECT_EQ(tag.status, 23);
    // One character past the limit of 80 is enough to end the run, and the message repeats the tag
    // uncut.
    EXPECT_EQ(tag.err, "./vakarray_driver: vak_write_2d: tag longer than 80 characters: " +
                           std::string(81, 't') + "\n");
}

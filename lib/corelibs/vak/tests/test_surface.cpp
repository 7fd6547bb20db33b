/*
 * Checks how fixed-length, blank-padded strings pass between a caller and the library's string
 * helpers and underscore entries. The first two tests use the helper objects in this process and
 * look at pointers, work text and write-back. The others run a child, either the driver program
 * with a case name in its environment or a lambda, and compare its exit status, output or files
 * with literal text. Argument state and process exits therefore stay out of the test process.
 * Where two driver runs share a directory, the writing run has to come first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "child.h"
#include "vak_start.h"
#include "vak_surface.h"

using testsupport::ChildOptions;
using testsupport::run_program;
using vak_surface::copied;
using vak_surface::StringIn;
using vak_surface::StringInOut;

namespace {

const std::string kDriver = std::string(WEMVA_TEST_BIN_DIR) + "/vak_surface_driver";

// The case name travels in the environment, so args hold just the words the case itself is to see.
// Word 0 is put in front here, and the expected error text starts with it, so the two must stay in
// step.
testsupport::ChildResult run_case(const std::string& what, std::vector<std::string> args = {},
                                  ChildOptions opt = {}) {
    opt.env["VAK_DRIVER_CASE"] = what;
    if (opt.cwd.empty()) opt.cwd = WEMVA_TEST_BIN_DIR;
    args.insert(args.begin(), "./vak_surface_driver");
    return run_program(kDriver, args, opt);
}

std::string bytes(std::initializer_list<char> c) { return std::string(c); }

}  // namespace

// How each string convention hands a caller's fixed-length variable on.
TEST(Surface, StringConventionsTable) {
    // kNone expects a null pointer, kCallers the caller's own storage, and kCopy a different
    // buffer. The pointer comparison is what tells the last two apart, since their text can be
    // equal.
    enum Kind { kNone, kCallers, kCopy };
    struct Case {
        const char* what;
        std::string var;
        Kind in_kind;
        const char* in_text;      // what a string in delivers
        const char* copied_text;  // what a copied string delivers
        const char* inout_text;   // the work copy of a string in and out
    };
    // Neighbouring rows mark the limits: four leading zero bytes give null, three give the
    // caller's pointer. With "ab  \0cd" the string in keeps its blanks because it is not copied,
    // while the copied form stops at the NUL and trims to "ab".
    const Case cases[] = {
        {"tag in a 256-character field", "csou" + std::string(252, ' '), kCopy, "csou", "csou", "csou"},
        {"blanks only", std::string(6, ' '), kCopy, "", "", ""},
        {"four zero bytes", std::string(4, '\0'), kNone, nullptr, "", ""},
        {"more than four, zero first four", bytes({0, 0, 0, 0, 'a', 'b'}), kNone, nullptr, "", ""},
        {"three zero bytes", std::string(3, '\0'), kCallers, "", "", ""},
        {"NUL inside", bytes({'a', 'b', ' ', ' ', 0, 'c', 'd'}), kCallers, "ab  ", "ab", "ab"},
        {"tab before the last blank", "ab\t ", kCopy, "ab\t", "ab\t", "ab\t"},
        {"leading blanks stay", "  ab  ", kCopy, "  ab", "  ab", "  ab"},
        {"full, no padding", "tomadj", kCopy, "tomadj", "tomadj", "tomadj"},
        {"empty variable", "", kCopy, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string var = c.var;
        StringIn in(var.data(), var.size());
        switch (c.in_kind) {
            case kNone: EXPECT_EQ(in.get(), nullptr); break;
            case kCallers:
                EXPECT_EQ(in.get(), var.data());
                EXPECT_STREQ(in.get(), c.in_text);
                break;
            case kCopy:
                ASSERT_NE(in.get(), nullptr);
                EXPECT_NE(in.get(), var.data());
                EXPECT_STREQ(in.get(), c.in_text);
                break;
        }
        EXPECT_EQ(copied(var.data(), var.size()), c.copied_text);
        StringInOut io(var.data(), var.size());
        EXPECT_STREQ(io.work(), c.inout_text);
    }
    // A negative signed length counts as empty, even though the pointer has text behind it.
    EXPECT_EQ(vak_surface::copied_signed("abc  ", -3), "");
}

TEST(Surface, InOutWriteBackCutsOrPadsToTheVariable) {
    char var[6];
    std::memcpy(var, "old   ", 6);
    {
        // The third argument asks for room beyond the variable: the 13 characters and NUL copied
        // in below would not fit a work copy sized for 6.
        StringInOut io(var, sizeof var, 64);
        EXPECT_STREQ(io.work(), "old");
        std::strcpy(io.work(), "a longer text");
        io.write_back();
    }
    EXPECT_EQ(std::string(var, 6), "a long");
    {
        StringInOut io(var, sizeof var);
        // Write-back must replace all six characters: two of text and four blanks, leaving nothing
        // of "a long" behind.
        std::strcpy(io.work(), "ab");
        io.write_back();
    }
    EXPECT_EQ(std::string(var, 6), "ab    ");
}

TEST(Surface, FetchedStringValueBoundedByItsLength) {
    auto r = run_case("getch_s", {"mode=tomadj"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 6-character variable: six characters, no NUL; 10 characters: text, NUL,
    // the last three as they were.
    EXPECT_EQ(r.out, "n=1 [tomadj]\nn=1 [tomadj\\0xyz]\nn=1 [7]\n");
}

TEST(Surface, VakerrPrintsTheTrimmedMessageAndEnds23) {
    auto r = run_case("vakerr");
    EXPECT_EQ(r.status, 23);
    const std::string line = "./vak_surface_driver: " + std::string(30, 'm') + "\n";
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.out, line);
}

TEST(Surface, VakwarnPrintsPercentAsText) {
    auto r = run_case("vakwarn");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "100% done");
    EXPECT_EQ(r.out, "100% donecode=-1\n");
}

TEST(Surface, ArgumentsWrittenBackBlankPadded) {
    auto r = run_case("vakarg", {"abc"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Word 1 into 8 characters; an index past the end leaves the caller's text
    // trimmed and padded; the program's base name cut to 4.
    EXPECT_EQ(r.out, "0 [abc     ]\n1 [keep    ]\n0 [vak_]\n");
}

TEST(Surface, LongArgumentWordsFitTheWorkCopy) {
    // A word longer than the usual limit, stored through initpar directly.
    auto r = testsupport::run_child([] {
        // initpar is handed pointers to these words and the later entries read them, so they are
        // static. The base name starts after "/x/", which is why eight p's are expected.
        static std::string prog = "/x/" + std::string(6000, 'p');
        static std::string word = std::string(6000, 'w');
        static char* argv[] = {prog.data(), word.data(), nullptr};
        initpar(2, argv);
        char w[8];
        int one = 1;
        int a = vakarg_(&one, w, 8);
        char p[8];
        int b = vak_prog_(p, 8);
        return a == 0 && b == 0 && std::string(w, 8) == "wwwwwwww" &&
                       std::string(p, 8) == "pppppppp"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Surface, HiddenLengthsOfHistoryWritersAndLookups) {
    testsupport::TempDir dir;
    ChildOptions opt;
    opt.cwd = dir.path();
    opt.env["DATAPATH"] = dir.path() + "/";
    auto r = run_case("history", {"head=out.H"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 7 1 [abc\\0qq]\n");
    std::string h = testsupport::read_file(dir.file("h"));
    EXPECT_NE(h.find("\t\tn2=7\n\t\tlab=\"abc\"\n"), std::string::npos) << h;
    EXPECT_NE(h.find("a line\n\n"), std::string::npos) << h;
    EXPECT_NE(testsupport::read_file(dir.file("out.H")).find("\t\tt=\"xyz\"\n"), std::string::npos);
}

TEST(Surface, DataPathWrittenBackAndItsFullLength) {
    auto r = run_case("datapath", {"datapath=/tmp/abcdefgh/"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The path has 14 characters. The first variable holds 10 of them, yet 14 is still returned;
    // the second shows all 14 and 26 blanks, 40 in total.
    EXPECT_EQ(r.out, "14 [/tmp/abcde]\n14 [/tmp/abcdefgh/" + std::string(26, ' ') + "]\n");
}

TEST(Surface, WindowEntriesAndTheirTwins) {
    testsupport::TempDir dir;
    ChildOptions opt;
    opt.cwd = dir.path();
    opt.env["DATAPATH"] = dir.path() + "/";
    // This run leaves the data set in the temporary directory that the read run below opens, so
    // the order matters.
    auto w = run_case("window_write", {"head=/dev/null"}, opt);
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "0\n");
    auto r = run_case("window_read", {"head=/dev/null"}, opt);
    ASSERT_EQ(r.status, 0) << r.err;
    // Samples 1 and 3 of rows 1 and 2 (from 0); the bad window reads nothing.
    // (The refusal's warning also reaches standard output.)
    const std::string line = "0 -2 5 7 9 11\n";
    // The same lines are expected twice, so the output must split into two equal halves. Only the
    // end of a half is compared with literal text, because the warning comes before it.
    const std::string half = r.out.substr(0, r.out.size() / 2);
    EXPECT_EQ(r.out, half + half);
    EXPECT_EQ(half.substr(half.size() - line.size()), line) << r.out;
}

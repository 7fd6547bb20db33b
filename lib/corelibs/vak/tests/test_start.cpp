/*
 * Checks start-up, fatal messages, file opening and memory blocks by what a child process leaves
 * behind: its exit status, standard output and standard error. Tests that need a real argument
 * vector start the driver program, which learns its case from the environment; tests that only
 * call library functions hand a lambda to run_child and read its return value as the status. A
 * fatal error gives status 23, so the lambdas use other numbers to say which check failed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"
#include "vak_start.h"

using testsupport::ChildOptions;
using testsupport::run_child;
using testsupport::run_program;

namespace {

const std::string kDriver = std::string(WEMVA_TEST_BIN_DIR) + "/vak_start_driver";

// The program started is kDriver whatever argv[0] says, so a test can pass a name such as
// /x/y/prog and see how the library treats it.
testsupport::ChildResult run_case(const std::string& what, const std::vector<std::string>& argv,
                                  const std::string& cwd = WEMVA_TEST_BIN_DIR) {
    ChildOptions opt;
    opt.cwd = cwd;
    opt.env["VAK_DRIVER_CASE"] = what;
    return run_program(kDriver, argv, opt);
}

}  // namespace

TEST(StartUp, ArgumentVectorWordsAndLimits) {
    const std::string a255 = std::string(250, 'a') + "bcdef";
    // Only trailing spaces go: "x=1  " shrinks from 5 characters to 3 and the word of three spaces
    // to 0, but leading spaces stay (6 characters) and so does the tab at the end of the sixth
    // word (5 characters).
    auto r = run_case("args", {"./vak_start_driver", a255, "   ", "x=1  ", "  lead", "t\tab\t",
                               ""});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string first255 = a255;
    EXPECT_EQ(r.out, "argc=7\n"
                     "[./vak_start_driver] 18\n"
                     "[" + first255 + "] 255\n"
                     "[] 0\n"
                     "[x=1] 3\n"
                     "[  lead] 6\n"
                     "[t\tab\t] 5\n"
                     "[] 0\n"
                     "prog=[vak_start_driver]\n"
                     "past=1 before=1 buf=[untouched] last=null\n");
}

TEST(StartUp, WordOfExactly255AndBlanksAfterThe255th) {
    // Trailing blanks are trimmed, also past the 255th character; a word that
    // is longer than 255 characters without them is refused, never cut.
    const std::string w = std::string(250, 'q') + std::string(10, ' ');
    // w has 260 characters and passes because 250 are left after trimming; the third word fills
    // the limit of 255 with nothing to trim.
    auto r = run_case("args", {"/x/y/prog", w, std::string(255, 'k')});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n[" + std::string(250, 'q') + "] 250\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[" + std::string(255, 'k') + "] 255\n"), std::string::npos);
    EXPECT_NE(r.out.find("prog=[prog]\n"), std::string::npos);
    // Blanks followed by text are part of the word, so this one counts 250 + 5 + 4 = 259 and is
    // refused. The message quotes only its first 40 characters.
    r = run_case("args", {"/x/y/prog", std::string(250, 'q') + "     tail"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "command-line word of 259 characters is longer than 255: " + std::string(40, 'q') +
                         "...; give it in a parameter file read by par=FILE, where a value may be longer\n");
    // A program under a directory deeper than 255 characters runs: its name
    // is then its last component.
    const std::string deep = "/" + std::string(300, 'd') + "/prog";
    // Argument 0 has 1 + 300 + 5 = 306 characters here. It is not refused like other words but
    // replaced by prog, while a short path stays whole in the vector, as in the first test.
    r = run_case("args", {deep, "x=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("argc=2\n[prog] 4\n[x=1] 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("prog=[prog]\n"), std::string::npos);
}

TEST(FatalPath, PrefixedMessageOnBothStreamsStatus23) {
    auto r = run_case("fatal", {"./vak_start_driver", "n1=3"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "./vak_start_driver: cannot open dvel\n");
    EXPECT_EQ(r.out, "./vak_start_driver: cannot open dvel\n");
}

TEST(FatalPath, NoPrefixBeforeTheVectorIsSet) {
    auto r = run_case("fatal_noinit", {"./vak_start_driver"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "cannot open dvel\n");
    EXPECT_EQ(r.out, "cannot open dvel\n");
}

TEST(FatalPath, ErexitMessageAndNewline) {
    auto r = run_case("erexit", {"./vak_start_driver"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "./vak_start_driver: missing parameter value: nws\n");
    EXPECT_EQ(r.out, r.err);
}

TEST(FatalPath, TwoThreadsFailingAtOncePrintOnce) {
    for (int round = 0; round < 5; ++round) {
        auto r = run_case("fatal_threads", {"./vak_start_driver"});
        EXPECT_EQ(r.status, 23);
        // Either thread may win, so both texts are accepted. Comparing the whole stream rules out
        // a second or interleaved message, and the check of out below shows that both streams
        // carry the same thread's text.
        const bool one = r.err == "./vak_start_driver: thread 1 failed\n";
        const bool two = r.err == "./vak_start_driver: thread 2 failed\n";
        EXPECT_TRUE(one || two) << r.err;
        EXPECT_EQ(r.out, r.err);
    }
}

TEST(Warning, BothStreamsNoPrefixReturnsCode) {
    auto r = run_case("warn", {"./vak_start_driver"});
    // A warning returns to its caller: the driver goes on to print the -1 it got and ends with 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "window 7 out of range\n");
    EXPECT_EQ(r.out, "window 7 out of range\nreturned -1\n");
}

TEST(FileOpen, ModesAndFailureMessages) {
    testsupport::TempDir dir;
    const std::string f = dir.file("h.H");
    // Mode 1 creates (emptying what is there) with permissions 0664.
    testsupport::write_file(f, "old text");
    auto r = run_child([&] {
        // The mask would be taken off the permissions asked for: with 022, 0664 would become 0644
        // and the next check would fail.
        umask(0);
        int fd = file(dir.file("new").c_str(), 1);
        struct stat st;
        fstat(fd, &st);
        if ((st.st_mode & 0777) != 0664) return 1;
        close(fd);
        fd = file(f.c_str(), 1);
        if (fsize(fd) != 0) return 15;
        if (write(fd, "abc", 3) != 3) return 2;
        if (fsize(fd) != 3 || fdordinary(fd) != 1 || isordinary(f.c_str()) != 1) return 3;
        if (isapipe(fd) != 0) return 4;
        close(fd);
        // Mode 2 keeps an existing file, mode 0 reads it.
        fd = file(f.c_str(), 2);
        if (fsize(fd) != 3) return 5;
        close(fd);
        fd = file(f.c_str(), 0);
        char b[4] = {};
        if (read(fd, b, 3) != 3 || std::string(b) != "abc") return 6;
        if (write(fd, "x", 1) != -1) return 7;  // read only
        close(fd);
        // Mode 2 on an absent file creates it.
        fd = file((f + "2").c_str(), 2);
        if (fd < 0 || fsize(fd) != 0) return 8;
        // Mode 5 returns 0 and does not end the run, unlike a failed open.
        if (file(f.c_str(), 5) != 0) return 9;
        int p[2];
        if (pipe(p) != 0) return 10;
        if (isapipe(p[0]) != 1 || fdordinary(p[0]) != 0 || isordinary(dir.path().c_str()) != 0)
            return 11;
        if (fsize(12345) != -1 || isordinary("/no/such/file") != 0) return 12;
        std::FILE* s = std::fopen(f.c_str(), "r");
        if (isclosed(s) != 0) return 13;
        // Closes the descriptor under the stream while the FILE itself still exists, which is the
        // state isclosed has to notice.
        close(fileno(s));
        if (isclosed(s) != 1) return 14;
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;

    r = run_child([&] { file(dir.file("absent").c_str(), 0); return 0; });
    EXPECT_EQ(r.status, 23);
    // The system's error line goes to standard error alone; the library's own message goes to both
    // streams.
    EXPECT_EQ(r.err, "file(): No such file or directory\nfile() can't open file " + dir.file("absent") + "\n");
    EXPECT_EQ(r.out, "file() can't open file " + dir.file("absent") + "\n");

    r = run_child([&] { file(dir.file("no/dir").c_str(), 1); return 0; });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "file(): No such file or directory\nfile() can't create file " +
                         dir.file("no/dir") + "\n");
}

TEST(MemoryBlocks, AllocAndFsbrk) {
    auto r = run_child([] {
        if (fsbrk(0) != nullptr) return 1;
        auto p = static_cast<char*>(fsbrk(100));
        auto q = static_cast<char*>(alloc(100));
        // Touching the last byte of each block needs all 100 bytes to be there.
        p[99] = q[99] = 1;
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    r = run_child([] { alloc(-5); return 0; });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "alloc(vak):can't allocate -5 bytes\n");
    r = run_child([] { fsbrk(-5); return 0; });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "fsbrk: Cannot allocate memory\nunable to allocate -5 bytes\n");
    EXPECT_EQ(noieeeinterupt(), 0);
}

TEST(StartUp, CommandLineWordsReachTheParameterStore) {
    ChildOptions opt;
    opt.cwd = WEMVA_TEST_BIN_DIR;
    opt.env["VAK_DRIVER_CASE"] = "getch";
    opt.env["VAK_DRIVER_NAMES"] = "long,vak.jobid,title,n1";
    // The word is 5 + 250 = 255 characters, the longest accepted, so the store must hold a value
    // of 250 characters uncut.
    const std::string longword = "long=" + std::string(250, 'v');
    auto r = run_program(kDriver, {"./vak_start_driver", longword, "vak.jobid=12", "title='a b'",
                                   "n1=5  ", "n1=6"},
                         opt);
    ASSERT_EQ(r.status, 0) << r.err;
    // The quotes are gone from the title, and of the two n1 words the later one wins: 6, not 5.
    EXPECT_EQ(r.out, "long 1 [" + std::string(250, 'v') + "]\nvak.jobid 1 [12]\ntitle 1 [a b]\nn1 1 [6]\n");
}

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "program_starts.h"
#include "vak_doc.h"

using testsupport::ChildOptions;
using testsupport::TempDir;
using testsupport::read_file;
using testsupport::run_in_pty;
using testsupport::run_child;
using testsupport::run_program;
using testsupport::write_file;

namespace {

const std::string kDocDriver = std::string(WEMVA_TEST_BIN_DIR) + "/vak_doc_driver";

void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    // The execute bit is needed because these scripts are started by name through PATH.
    chmod(path.c_str(), 0755);
}

// A directory with stand-in pagers: "more" marks its input, DocCarve leaves a
// marker file.
struct Pagers {
    TempDir dir;
    Pagers() {
        write_script(dir.file("more"), "echo '<more>'; cat; echo '</more>'\n");
        // The marker's full path is written into the script, quoted for the shell, so it lands in
        // this directory whatever the working directory is. The cat still passes the text on.
        write_script(dir.file("DocCarve"), "touch " + testsupport::shell_quote(dir.file("carved")) + "; cat\n");
    }
    std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
        // This directory goes first so that its "more" hides the system's, and the old PATH stays
        // behind it so that the scripts still find cat and touch. A PATH given in extra is
        // overwritten.
        extra["PATH"] = dir.path() + ":" + std::getenv("PATH");
        return extra;
    }
};

}  // namespace

TEST(Doc, NoArgumentsAtATerminalPagesTheSourceUpToItsEndMarker) {
    Pagers pg;
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"!! prog: does things\n!! usage: prog in=x\nC% hidden\n", "!! prog: does things\n!! usage: prog in=x\nC"},
        {"# doc c%rest\n", "# doc c"},
        {"/* block\n usage */ code\n", "/* block\n usage *"},
        {"# x!%y#%z\n", "# x!"},
        {"plain text, no marker\n", "plain text, no marker\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(pg.dir.file("prog.doc"), c.text);
        auto r = run_in_pty(kDocDriver, {"./vak_doc_driver"},
                            pg.env({{"DOC_NAME", pg.dir.file("prog.doc")}}), WEMVA_TEST_BIN_DIR);
        EXPECT_EQ(r.status, 1) << r.out;
        // The closing tag follows the text directly, so a cut text shows no newline before it; an
        // extra or lost character at the cut would fail here.
        EXPECT_EQ(r.out, std::string("<more>\n") + c.shown + "</more>\n");
    }
}

TEST(Doc, ExtractorOnlyForMarkedFirstLines) {
    for (const char* first : {"/*$ pod", "!!$ pod", "#$ pod", "!! no dollar"}) {
        SCOPED_TRACE(first);
        // Built anew for each first line, so a "carved" file left by one case cannot count for the
        // next.
        Pagers pg;
        write_file(pg.dir.file("prog.doc"), std::string(first) + "\nbody\n");
        auto r = run_in_pty(kDocDriver, {"./vak_doc_driver"},
                            pg.env({{"DOC_NAME", pg.dir.file("prog.doc")}}), WEMVA_TEST_BIN_DIR);
        EXPECT_EQ(r.status, 1) << r.out;
        bool carved = access(pg.dir.file("carved").c_str(), F_OK) == 0;
        // The three first lines with a "$" right after the comment opener must start the
        // extractor; the one without it must not.
        EXPECT_EQ(carved, std::string(first) != "!! no dollar");
    }
}

TEST(Doc, RunsWithAnArgumentOrWithInputFromAFile) {
    Pagers pg;
    write_file(pg.dir.file("prog.doc"), "!! doc\n");
    auto with_arg = run_in_pty(kDocDriver, {"./vak_doc_driver", "n=1"},
                               pg.env({{"DOC_NAME", pg.dir.file("prog.doc")}}), WEMVA_TEST_BIN_DIR);
    EXPECT_EQ(with_arg.status, 0);
    EXPECT_EQ(with_arg.out, "returned\n");
    ChildOptions opt;
    opt.env = pg.env({{"DOC_NAME", pg.dir.file("prog.doc")}});
    opt.input = "some input\n";
    // No argument here, but standard input is not a terminal, which is enough for the driver to
    // return instead of paging.
    auto from_file = run_program(kDocDriver, {"./vak_doc_driver"}, opt);
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.out, "returned\n");
}

TEST(Doc, MissingSourceEnds23WithItsMessage) {
    Pagers pg;
    auto r = run_in_pty(kDocDriver, {"./vak_doc_driver"},
                        pg.env({{"DOC_NAME", "/nonexistent/prog.doc"}}), WEMVA_TEST_BIN_DIR);
    EXPECT_EQ(r.status, 23);
    const std::string msg = "./vak_doc_driver: doc() source not at  /nonexistent/prog.doc \n";
    // The system's error text and the message must be adjacent, but other output may surround
    // them. The message begins with the program name as passed in the argument list, not the full
    // path of the binary.
    EXPECT_NE(r.out.find("doc(): No such file or directory\n" + msg), std::string::npos) << r.out;
}

TEST(Doc, TextGivenInPlaceAndAddedLinesArePaged) {
    Pagers pg;
    auto text = run_in_pty(kDocDriver, {"./vak_doc_driver"},
                           pg.env({{"DOC_NAME", "# the text itself\n# more of it"}}),
                           WEMVA_TEST_BIN_DIR);
    EXPECT_EQ(text.status, 1);
    // Text given in place is passed on unchanged: its inner newline stays and none is added at the
    // end.
    EXPECT_EQ(text.out, "<more>\n# the text itself\n# more of it</more>\n");
    write_script(pg.dir.file("mypager"), "echo '<mypager>'; cat\n");
    auto lines = run_in_pty(kDocDriver, {"./vak_doc_driver"},
                            pg.env({{"VAK_DRIVER_CASE", "lines"}, {"PAGER", "mypager"}}),
                            WEMVA_TEST_BIN_DIR);
    EXPECT_EQ(lines.status, 1);
    EXPECT_EQ(lines.out, "<mypager>\nfirst line\nsecond line\n");
}

TEST(Doc, PagerWritesToStandardError) {
    // Standard output goes nowhere: what reaches the terminal came through
    // standard error.
    Pagers pg;
    write_file(pg.dir.file("prog.doc"), "!! doc\nC%\n");
    auto source = run_in_pty(kDocDriver, {"./vak_doc_driver"},
                             pg.env({{"DOC_NAME", pg.dir.file("prog.doc")}}), WEMVA_TEST_BIN_DIR,
                             true);
    EXPECT_EQ(source.status, 1);
    EXPECT_EQ(source.out, "<more>\n!! doc\nC</more>\n");
    auto text = run_in_pty(kDocDriver, {"./vak_doc_driver"}, pg.env({{"DOC_NAME", "# in place"}}),
                           WEMVA_TEST_BIN_DIR, true);
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "<more>\n# in place</more>\n");
    write_script(pg.dir.file("mypager"), "echo '<mypager>'; cat\n");
    auto lines = run_in_pty(kDocDriver, {"./vak_doc_driver"},
                            pg.env({{"VAK_DRIVER_CASE", "lines"}, {"PAGER", "mypager"}}),
                            WEMVA_TEST_BIN_DIR, true);
    EXPECT_EQ(lines.status, 1);
    EXPECT_EQ(lines.out, "<mypager>\nfirst line\nsecond line\n");
}

TEST(Doc, SearchListAndFindingTheSource) {
    TempDir a, b;
    write_file(b.file("prog.doc"), "x");
    ChildOptions opt;
    // The file exists only in the second directory, so a search that stopped at the first entry
    // would fail.
    opt.env["VAK_DOC_PATH"] = a.path() + ":" + b.path();
    auto r = run_child(
        [&] {
            // Two built-in directories come first, then the entries of VAK_DOC_PATH in order, so
            // index 4 is the first past the end and tests false. A path under the first built-in
            // directory is looked up again by its file name and found in b; another absolute path,
            // or a name found nowhere, comes back unchanged.
            bool ok = *get_doc_path(0) == "/opt/VAK/vaklib/vaklib_base" &&
                      *get_doc_path(1) == "/usr/local/VAK/src/" && *get_doc_path(2) == a.path() &&
                      *get_doc_path(3) == b.path() && !get_doc_path(4) &&
                      find_doc("prog.doc") == b.path() + "/prog.doc" &&
                      find_doc("/opt/VAK/vaklib/vaklib_base//prog.doc") == b.path() + "/prog.doc" &&
                      find_doc("/elsewhere/prog.doc") == "/elsewhere/prog.doc" &&
                      find_doc("absent.doc") == "absent.doc";
            return ok ? 0 : 1;
        },
        opt);
    EXPECT_EQ(r.status, 0);
    opt.env.clear();
    // Clearing the map drops the value set above; this also removes one inherited from the
    // caller's environment, leaving just the two built-in entries.
    opt.unset_env = {"VAK_DOC_PATH"};
    r = run_child([] { return get_doc_path(1) && !get_doc_path(2) ? 0 : 1; }, opt);
    EXPECT_EQ(r.status, 0);
}

namespace {

const std::string kProgram = std::string(WEMVA_TEST_BIN_DIR) + "/vak_program_driver";

}  // namespace

TEST(ProgramStartUp, PagesItsShippedDocumentationAtATerminalWithoutArguments) {
    Pagers pg;
    auto r = run_in_pty(kProgram, {"./vak_program_driver"}, pg.env(), WEMVA_TEST_BIN_DIR);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out,
              "<more>\n!! vak_program_driver: a program built on the common start-up\n!!\n"
              "!! usage: vak_program_driver n=<count>\nC</more>\n");
}

TEST(ProgramStartUp, RunsWithAnArgumentFlushToZeroAndNoHistoryOrInput) {
    Pagers pg;
    TempDir work;
    // At a terminal with an argument: runs; the command line's head and
    // noheader are overridden, so no history is written or read.
    auto tty = run_in_pty(kProgram, {kProgram, "n=7", "head=out.H", "noheader=n"},
                          pg.env({{"DATAPATH", work.path() + "/"}}), work.path());
    EXPECT_EQ(tty.status, 0) << tty.out;
    // n comes from the command line here; the run below has no argument and reports n=5.
    EXPECT_EQ(tty.out, "n=7 n1=3 ftz=1/1 product=0/0\n");
    // A non-zero result from access means the file was not created.
    EXPECT_NE(access(work.file("out.H").c_str(), F_OK), 0);
    EXPECT_NE(access(work.file("alt").c_str(), F_OK), 0);  // echo switched off
    // Input from a file and no arguments: runs.
    ChildOptions opt;
    opt.cwd = work.path();
    opt.env["DATAPATH"] = work.path() + "/";
    // The input offers n1=99, yet the expected output keeps n1=3, which shows that the text was
    // not taken as parameters.
    opt.input = "n1=99\n";
    auto file_in = run_program(kProgram, {kProgram}, opt);
    EXPECT_EQ(file_in.status, 0) << file_in.err;
    EXPECT_EQ(file_in.out, "n=5 n1=3 ftz=1/1 product=0/0\n");
}

TEST(ProgramStartUp, AllocationFailuresOfTheJobAreFatal) {
    TempDir work;
    ChildOptions opt;
    opt.cwd = work.path();
    opt.env["DATAPATH"] = work.path() + "/";
    // Each failure is paired with the exception text that must end the message; the failure in a
    // thread must give the same text as the plain one.
    const struct {
        const char* fail;
        const char* what;
    } cases[] = {{"bad_alloc", "std::bad_alloc"},
                 {"length_error", "vector::reserve"},
                 {"thread_bad_alloc", "std::bad_alloc"}};
    for (const auto& c : cases) {
        auto r = run_program(kProgram, {"./vak_program_driver", std::string("fail=") + c.fail}, opt);
        const std::string msg =
            std::string("./vak_program_driver: cannot allocate memory: ") + c.what + "\n";
        EXPECT_EQ(r.status, 23) << c.fail << "\n" << r.err;
        EXPECT_EQ(r.err, msg) << c.fail;
        // The same message is expected on standard output as well as on standard error.
        EXPECT_EQ(r.out, msg) << c.fail;
    }
    // Any other exception still ends the run as before.
    auto r = run_program(kProgram, {"./vak_program_driver", "fail=thread_runtime_error"}, opt);
    // A run ended by a signal is reported as 128 plus the signal number, as a shell does; SIGABRT
    // is what an uncaught exception leads to.
    EXPECT_EQ(r.status, 128 + SIGABRT);
    EXPECT_NE(r.err.find("std::runtime_error"), std::string::npos) << r.err;
}

TEST(ProgramStartUp, NeverReadsStandardInput) {
    // Standard input is a pipe whose writer stays open: a read would block.
    TempDir work;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(p[0], 0);
        dup2(out[1], 1);
        close(p[0]);
        // The child gives up its copy of the write end; the parent's copy keeps the pipe open, so
        // a read would wait and not see end of file.
        close(p[1]);
        close(out[0]);
        close(out[1]);
        // _exit leaves the forked child without running the test program's exit handlers or
        // flushing its copied buffers. 126 and 127 both fail the status check below.
        if (chdir(work.path().c_str()) != 0) _exit(126);
        setenv("DATAPATH", (work.path() + "/").c_str(), 1);
        execl(kProgram.c_str(), kProgram.c_str(), "n=2", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(p[0]);
    // With the parent's write end closed, the read below meets end of file if the program printed
    // nothing; otherwise it would hang.
    close(out[1]);
    int st = 0;
    bool ended = false;
    // Polls without blocking, 200 times 0.1 s, so a stuck program costs about 20 seconds and not
    // the whole test run.
    for (int i = 0; i < 200 && !ended; ++i) {
        if (waitpid(pid, &st, WNOHANG) == pid) ended = true;
        else usleep(100000);
    }
    // A stuck child is killed and reaped here; ended stays false, so the assertion further down
    // reports it once the descriptors are closed.
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    // Closed only after the child has ended: closing it earlier would give the child end of file
    // and hide a read.
    close(p[1]);
    char buf[256] = {};
    ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    ASSERT_TRUE(ended) << "the program waited on standard input";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // A failed or empty read gives an empty string, so the comparison fails without using a
    // negative length.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0),
              "n=2 n1=3 ftz=1/1 product=0/0\n");
}

// Whole stepdir runs where the journal's locks fail or belong to another
// user: no live run is ever rolled back for it, and a run that cannot tell
// live runs from dead ones says so in one line and changes nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "vak_lock.h"
#include "xdr_floats.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::files_in;
using testsupport::read_file;
using testsupport::shell_quote;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kStepdir = std::string(WEMVA_TEST_BIN_DIR) + "/stepdir";

// A 4 x 3 x 5 cube of reproducible values, as xdr_float, in dir/name.H(@).
std::vector<float> put_cube(const std::string& dir, const std::string& name, std::uint32_t seed) {
    std::vector<float> c(60);
    for (float& v : c) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 4194304.0f - 2.0f;
    }
    write_file(dir + "/" + name + ".H@", testsupport::be_floats(c));
    write_file(dir + "/" + name + ".H",
               "\t\tn1=4\n\t\td1=12.5\n\t\to1=-25\n\t\tn2=3\n\t\td2=10\n\t\to2=0\n\t\tn3=5\n\t\td3=5\n\t\to3=100\n"
               "\t\tin=\"" + dir + "/" + name + ".H@\"\n\t\tdata_format=\"xdr_float\"\n");
    return c;
}

std::vector<float> negated(std::vector<float> c) {
    for (float& v : c) v = 0.0f - v;
    return c;
}

ChildOptions in(const std::string& dir) {
    ChildOptions opt;
    opt.cwd = dir;
    opt.unset_env = {"DATAPATH"};
    return opt;
}

// The shell line of a stepdir run in dir with words, its status and standard
// error written to at/status and at/err.
std::string shell_run(const std::string& dir, const std::string& words, const std::string& at,
                      const std::string& prefix) {
    return "cd " + shell_quote(dir) + " && " + prefix + shell_quote(kStepdir) + " " + words + " 2>" +
           shell_quote(at + "/err") + "; echo $? >" + shell_quote(at + "/status");
}

}  // namespace

// Under locks that fail with ENOLCK a run cannot tell a live run (here one
// whose journal lists "s.H", its lock held by this test) from a dead one: it
// refuses in one line, playing nothing back. A run alone whose own journal
// cannot be locked changes nothing and leaves nothing.
TEST(KeepingLocks, UnderFailingLocksNoLiveRunIsRolledBack) {
    TempDir d;
    const std::string dir = std::filesystem::canonical(d.path()).string();
    put_cube(dir, "g", 11);
    put_cube(dir, "s", 12);
    write_file(dir + "/s.H.before-run.41", "\t\tn1=1\n");
    const std::string journal = dir + "/before-run.41.journal";
    write_file(journal, "wemva run journal 1\nkeep\ts.H\n");
    const int fd = open(journal.c_str(), O_RDWR);
    ASSERT_EQ(vaklock::take_part(fd, F_WRLCK, 0, 1), vaklock::Got::taken);
    const auto before = files_in(d);
    ChildOptions opt = in(dir);
    testsupport::preload(opt.env, WEMVA_FAIL_LOCKS);
    const std::vector<std::string> args = {"stepdir", "grdo=g.H", "srch=s.H", "datapath=" + dir + "/"};
    const ChildResult r = testsupport::run_program(kStepdir, args, opt);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "stepdir: history \"s.H\" of tag srch: run 41 left its journal '" + journal +
                         "', which the file system of '" + dir +
                         "' cannot lock (No locks available): whether that run still lives cannot be told, so "
                         "nothing of it is put right; run where file locks work (on NFS, with its lock service "
                         "running); nothing was read or written\n");
    EXPECT_EQ(files_in(d), before);
    close(fd);
    ASSERT_EQ(unlink(journal.c_str()), 0);
    ASSERT_EQ(unlink((dir + "/s.H.before-run.41").c_str()), 0);

    // Alone.
    const auto alone_before = files_in(d);
    ChildOptions alone = in(dir);
    testsupport::preload(alone.env, WEMVA_FAIL_LOCKS);
    const ChildResult a = testsupport::run_program(kStepdir, args, alone);
    EXPECT_EQ(a.status, 23);
    EXPECT_EQ(std::count(a.err.begin(), a.err.end(), '\n'), 1) << a.err;
    EXPECT_EQ(files_in(d), alone_before) << a.err;
}

// Two users side by side in a directory open to all: while root's run lives
// (held at its first read), nobody's run on its own data sets there ends
// well, and root's run too.
TEST(KeepingLocks, AnotherUsersLiveRunFailsNoRunOfYours) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as two users";
    TempDir d, said;
    const std::string dir = d.path() + "/shared";
    ASSERT_EQ(mkdir(dir.c_str(), 01777), 0);
    chmod(dir.c_str(), 01777);
    chmod(d.path().c_str(), 0755);
    chmod(said.path().c_str(), 0777);
    const auto g = put_cube(dir, "g", 21);
    put_cube(dir, "s", 22);
    const auto h = put_cube(dir, "h", 23);
    put_cube(dir, "t", 24);
    for (const char* f : {"h.H", "h.H@", "t.H", "t.H@"}) ASSERT_EQ(chown((dir + "/" + f).c_str(), 65534, 65534), 0);
    const std::string nobody = shell_run(dir, "grdo=h.H srch=t.H datapath=" + shell_quote(dir + "/"), said.path(),
                                         "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    ChildOptions opt = in(dir);
    testsupport::preload(opt.env, WEMVA_HOLD_AT_READ);
    opt.env["WEMVA_HOLD_AT"] = dir + "/g.H@";
    opt.env["WEMVA_HOLD_RUN"] = nobody;
    const ChildResult root =
        testsupport::run_program(kStepdir, {"stepdir", "grdo=g.H", "srch=s.H", "datapath=" + dir + "/"}, opt);
    EXPECT_EQ(read_file(said.file("status")), "0\n") << read_file(said.file("err"));
    EXPECT_EQ(read_file(said.file("err")), "");
    EXPECT_EQ(read_file(dir + "/t.H@"), testsupport::be_floats(negated(h)));
    ASSERT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(read_file(dir + "/s.H@"), testsupport::be_floats(negated(g)));
}

// Eight readers of the output of a killed run started together: one puts
// the killed run right, the others wait for it; all end well and read the
// output as it was before the killed run, ten times over.
TEST(KeepingReaders, EightReadersOfAKilledRunsOutputAllEndWell) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir d, said;
        const std::string dir = d.path();
        put_cube(dir, "g", 31);
        const auto s = put_cube(dir, "s", 32);
        ChildOptions opt = in(dir);
        testsupport::preload(opt.env, WEMVA_KILL_AT_WRITE);
        opt.env["WEMVA_KILL_AT"] = d.file("s.H@");
        const ChildResult killed =
            testsupport::run_program(kStepdir, {"stepdir", "grdo=g.H", "srch=s.H", "datapath=" + dir + "/"}, opt);
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        std::string script;
        for (int k = 1; k <= 8; ++k) {
            const std::string n = std::to_string(k);
            ASSERT_EQ(mkdir(said.file(n).c_str(), 0755), 0);
            std::string words = "grdo=s.H srch=u";
            words += n;
            words += ".H datapath=";
            words += shell_quote(dir + "/");
            script += shell_run(dir, words, said.file(n), "(");
            script += ") &\n";
        }
        const ChildResult readers = testsupport::run_program("/bin/sh", {"sh", "-c", script + "wait"}, in(dir));
        ASSERT_EQ(readers.status, 0);
        int rolled_back = 0;
        for (int k = 1; k <= 8; ++k) {
            const std::string n = std::to_string(k), at = said.file(n);
            EXPECT_EQ(read_file(at + "/status"), "0\n") << read_file(at + "/err");
            rolled_back += read_file(at + "/err").find("did not finish: it is rolled back") != std::string::npos;
            EXPECT_EQ(read_file(d.file("u" + n + ".H@")), testsupport::be_floats(negated(s)));
        }
        EXPECT_EQ(rolled_back, 1);
        EXPECT_EQ(read_file(d.file("s.H@")), testsupport::be_floats(s));
    }
}

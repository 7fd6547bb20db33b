// Whole stepdir runs where locks fail or a journal belongs to another user:
// runs go on, told apart by their journals; no live run is ever rolled back.
// Readers of a killed run's output started together all end well.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include "child.h"
#include "keep_1_lock.h"
#include "keep_3_journal_format.h"
#include "live_run.h"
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

namespace {

// Options of a run in dir under locks that fail with the error named with
// (and the modules more, preloaded first).
ChildOptions failing(const std::string& dir, const std::string& with, const std::string& more = "") {
    ChildOptions opt = in(dir);
    testsupport::preload(opt.env, WEMVA_FAIL_LOCKS);
    if (!more.empty()) opt.env["LD_PRELOAD"] = more + " " + WEMVA_FAIL_LOCKS;
    opt.env["WEMVA_LOCKS_FAIL_WITH"] = with;
    return opt;
}

// The line a run says as it first meets dir, whose locks fail with error.
std::string side_by_side(const std::string& dir, const std::string& error) {
    return "the file system of '" + dir + "' cannot tell runs apart by their locks (its locks fail: " + error +
           "): runs side by side on the same files there are not refused, each journal tells whether its run "
           "lives; do not run two runs writing one output there at once, nor read there an output a run on "
           "another node is writing\n";
}

// The number of the run whose journal lies in dir, or "".
std::string journal_run(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("before-run.") && name.ends_with(".journal"))
            return name.substr(11, name.size() - 11 - 8);
    }
    return "";
}

}  // namespace

// Under locks that fail (ENOLCK: NFS without its lock service; ENOSYS) a
// run alone reads and writes as anywhere; a killed run is put right by the
// same command on the same host; one of another host is refused in one line
// naming it (before the run locks anything), and put right once it is
// listed as gone.
TEST(KeepingLocks, UnderFailingLocksRunsGoOnToldByTheirJournals) {
    for (const auto& failure : {std::pair{"ENOLCK", "No locks available"},
                                std::pair{"ENOSYS", "Function not implemented"}}) {
        const std::string with = failure.first, error = failure.second;
        SCOPED_TRACE(with);
        TempDir d, aside;
        const std::string dir = std::filesystem::canonical(d.path()).string();
        const auto g = put_cube(dir, "g", 11);
        const auto h = put_cube(dir, "h", 13);
        put_cube(dir, "s", 12);
        const auto run = [&](const std::string& grdo, const std::string& srch, ChildOptions opt) {
            return testsupport::run_program(
                kStepdir, {"stepdir", "grdo=" + grdo, "srch=" + srch, "datapath=" + dir + "/"}, opt);
        };
        for (const char* srch : {"s.H", "n.H"}) {
            const ChildResult r = run("g.H", srch, failing(dir, with));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, side_by_side(dir, error));
            EXPECT_EQ(read_file(dir + "/" + srch + "@"), testsupport::be_floats(negated(g)));
        }

        // Killed halfway through its calls that change files.
        ChildOptions count = failing(dir, with, WEMVA_KILL_AT_CALL);
        count.env["WEMVA_CALLS_TO"] = aside.file("calls");
        ASSERT_EQ(run("h.H", "s.H", count).status, 0);
        const ChildResult again = run("g.H", "s.H", failing(dir, with));
        ASSERT_EQ(again.status, 0) << again.err;
        const std::string kill_at = std::to_string(std::stol(read_file(aside.file("calls"))) / 2);
        const auto kill = [&] {
            ChildOptions opt = failing(dir, with, WEMVA_KILL_AT_CALL);
            opt.env["WEMVA_KILL_CALL"] = kill_at;
            EXPECT_EQ(run("h.H", "s.H", opt).status, 128 + SIGKILL);
            return journal_run(dir);
        };
        const std::string killed = kill();
        ASSERT_NE(killed, "");
        const std::string rolled_back = "history \"s.H\" of tag srch: run " + killed + " did not finish: it is rolled back";
        const ChildResult same = run("h.H", "s.H", failing(dir, with));
        EXPECT_EQ(same.status, 0) << same.err;
        EXPECT_NE(same.err.find(side_by_side(dir, error)), std::string::npos) << same.err;
        EXPECT_NE(same.err.find(rolled_back), std::string::npos) << same.err;
        EXPECT_EQ(std::count(same.err.begin(), same.err.end(), '\n'), 2) << same.err;
        EXPECT_EQ(read_file(dir + "/s.H@"), testsupport::be_floats(negated(h)));
        EXPECT_EQ(journal_run(dir), "");

        // The same kill, its journal from another host.
        ASSERT_EQ(run("g.H", "s.H", failing(dir, with)).status, 0);
        const std::string other = kill();
        ASSERT_NE(other, "");
        const std::string other_journal = dir + "/before-run." + other + ".journal";
        std::string text = read_file(other_journal);
        const auto header = vakjournal::header_of(text.substr(0, text.find('\n')));
        ASSERT_TRUE(header && header->run.pid > 0) << text;
        const std::string host = std::string("host=") + header->run.host + "\t";
        ASSERT_NE(text.find(host), std::string::npos);
        text.replace(text.find(host), host.size(), "host=node-b\t");
        write_file(other_journal, text);
        const auto left = files_in(d);
        const ChildResult elsewhere = run("h.H", "s.H", failing(dir, with));
        EXPECT_EQ(elsewhere.status, 23);
        EXPECT_EQ(elsewhere.err,
                  "stepdir: history \"s.H\" of tag srch: run " + other +
                      " of host \"node-b\" (process " + std::to_string(header->run.pid) + ") left its journal '" +
                      other_journal + "' on the file system of '" + dir + "', where its locks fail: " + error +
                      ", so whether that run still lives cannot be told from this host and nothing of it is put "
                      "right: run the same command on host \"node-b\" (it puts run " + other +
                      " right there), or, once that run is known to be gone, run this command with "
                      "WEMVA_GONE_RUNS=" + other + " in its environment; nothing was read or written\n");
        EXPECT_EQ(files_in(d), left);
        ChildOptions gone = failing(dir, with);
        gone.env["WEMVA_GONE_RUNS"] = "7," + other;
        const ChildResult put_right = run("h.H", "s.H", gone);
        EXPECT_EQ(put_right.status, 0) << put_right.err;
        EXPECT_NE(put_right.err.find("run " + other + " did not finish: it is rolled back"), std::string::npos)
            << put_right.err;
        EXPECT_EQ(read_file(dir + "/s.H@"), testsupport::be_floats(negated(h)));
        EXPECT_EQ(journal_run(dir), "");
    }
}

// Under failing locks a reader of an output a live run writes (created,
// and its history written, before the writer reads its input) is refused by
// that run's journal, and the writer ends well with its result.
TEST(KeepingLocks, UnderFailingLocksAReaderBesideALiveWriterIsRefused) {
    TempDir d, said;
    const std::string dir = std::filesystem::canonical(d.path()).string();
    const auto g = put_cube(dir, "g", 21);
    const std::string reader =
        shell_run(dir, "grdo=s.H srch=r.H datapath=" + shell_quote(dir + "/"), said.path(),
                  "LD_PRELOAD=" + shell_quote(WEMVA_FAIL_LOCKS) + " ");
    ChildOptions opt = failing(dir, "ENOLCK", WEMVA_HOLD_AT_READ);
    opt.env["WEMVA_HOLD_AT"] = dir + "/g.H@";
    opt.env["WEMVA_HOLD_RUN"] = reader;
    const ChildResult writer =
        testsupport::run_program(kStepdir, {"stepdir", "grdo=g.H", "srch=s.H", "datapath=" + dir + "/"}, opt);
    EXPECT_EQ(read_file(said.file("status")), "23\n");
    EXPECT_EQ(read_file(said.file("err")), side_by_side(dir, "No locks available") + kStepdir +
                                               ": history \"s.H\" of tag grdo: another run is writing it; run this "
                                               "command again once that run has ended; it is not read\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/r.H"));
    EXPECT_EQ(writer.status, 0) << writer.err;
    EXPECT_EQ(writer.err, side_by_side(dir, "No locks available"));
    EXPECT_EQ(read_file(dir + "/s.H@"), testsupport::be_floats(negated(g)));
}

// Two users side by side in a directory open to all: while root's run lives
// (held at its first read), nobody's run on its own data sets there ends
// well, and root's run too.
// Under locks that fail, a journal whose run cannot be told (one of an
// earlier version, which notes no run; its first byte held by a live
// process) is never played back: the run refuses in one line, the live
// run's files as they were.
TEST(KeepingLocks, UnderFailingLocksNoLiveRunIsRolledBack) {
    TempDir d;
    const std::string dir = std::filesystem::canonical(d.path()).string();
    put_cube(dir, "g", 11);
    const auto s = put_cube(dir, "s", 12);
    // The live run kept s.H and its data (copies as before it) and wrote them.
    write_file(dir + "/s.H.before-run.41", read_file(dir + "/s.H") + "\t\tn4=1\n");
    write_file(dir + "/s.H@.before-run.41", testsupport::be_floats(negated(s)));
    const std::string journal = dir + "/before-run.41.journal";
    write_file(journal, "wemva run journal 1\n" +
                            testsupport::keep_line("s.H", dir + "/s.H", dir + "/s.H.before-run.41") +
                            testsupport::keep_line("s.H@", dir + "/s.H@", dir + "/s.H@.before-run.41"));
    std::optional<testsupport::LiveRun> live(std::in_place, journal);
    ASSERT_TRUE(live->holds());
    const auto before = files_in(d);
    const ChildResult r = testsupport::run_program(
        kStepdir, {"stepdir", "grdo=g.H", "srch=s.H", "datapath=" + dir + "/"}, failing(dir, "ENOLCK"));
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "stepdir: history \"s.H\" of tag srch: run 41 of an unknown host left its journal '" +
                         journal + "' on the file system of '" + dir +
                         "', where its locks fail: No locks available, and it names no process this host can look "
                         "at, so whether that run still lives cannot be told and nothing of it is put right: once "
                         "that run is known to be gone, run this command with WEMVA_GONE_RUNS=41 in its "
                         "environment; nothing was read or written\n");
    EXPECT_EQ(files_in(d), before);
}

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

namespace {

// n stepdir runs "grdo=s.H srch=uK.H" (K from 1) in dir, started together:
// each forked and blocked on a pipe, all let go at once when it is closed.
// Their statuses (128 + a signal's number) and standard errors.
std::vector<std::pair<int, std::string>> readers_at_once(const std::string& dir, int n) {
    const TempDir said;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string(*e).starts_with("DATAPATH=") && !std::string(*e).starts_with("LD_PRELOAD=")) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) return {};
    std::vector<pid_t> pids;
    for (int k = 1; k <= n; ++k) {
        std::vector<std::string> words = {"stepdir", "grdo=s.H", "srch=u" + std::to_string(k) + ".H",
                                          "datapath=" + dir + "/"};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const int err = open(said.file(std::to_string(k)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = fork();
        if (pid == 0) {
            // System calls only until the program starts.
            close(go[1]);
            char c;
            while (read(go[0], &c, 1) > 0) {
            }
            if (dup2(err, STDERR_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || chdir(dir.c_str()) != 0) _exit(126);
            execve(kStepdir.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(err);
        close(out);
        pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    std::vector<std::pair<int, std::string>> ends;
    for (std::size_t k = 0; k < pids.size(); ++k) {
        int status = 0;
        waitpid(pids[k], &status, 0);
        ends.emplace_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                          read_file(said.file(std::to_string(k + 1))));
    }
    return ends;
}

// A job array of readers of a killed cgstep run's direction: the run killed
// at every call that changes a file (WEMVA_KILL_CALL), or at one sync
// (WEMVA_KILL_SYNC) round after round.
struct ReadersRow {
    const char* name;
    int readers;
    long kill_sync;  // 0: every call, one round each
    int rounds;
};

// Shards of a row's rounds, run as separate tests.
constexpr long kReaderShards = 4;

class KeepingReaders : public ::testing::TestWithParam<std::tuple<ReadersRow, long>> {};

}  // namespace

// The readers, started together after the kill, all end well: one puts the
// killed run right (rolled back, or its clean-up completed where it had
// committed) while the others wait for it, and every reader reads the
// direction as it is put right: as before the killed run or as it committed.
TEST_P(KeepingReaders, ReadersOfAKilledRunsOutputAllEndWell) {
    const auto& [row, shard] = GetParam();
    TempDir d;
    const std::string dir = d.path();
    const auto lay = [&] {
        for (const auto& f : std::filesystem::directory_iterator(dir)) std::filesystem::remove(f.path());
        put_cube(dir, "go", 31);
        put_cube(dir, "gp", 32);
        return put_cube(dir, "s", 33);
    };
    const auto cgstep = [&](const std::map<std::string, std::string>& env) {
        ChildOptions opt = in(dir);
        opt.env = env;
        testsupport::preload(opt.env, WEMVA_KILL_AT_CALL);
        return testsupport::run_program(
            kStepdir, {"stepdir", "method=cgstep", "grdo=go.H", "grdp=gp.H", "srch=s.H", "datapath=" + dir + "/"},
            opt);
    };
    const TempDir counted;
    const std::string before = testsupport::be_floats(lay()), count = counted.file("calls");
    ASSERT_EQ(cgstep({{"WEMVA_CALLS_TO", count}}).status, 0);
    const std::string committed = read_file(dir + "/s.H@");
    const long calls = std::stol(read_file(count));
    unlink(count.c_str());
    const long rounds = row.kill_sync ? row.rounds : calls;
    for (long round = shard + 1; round <= rounds; round += kReaderShards) {
        const std::string kill = row.kill_sync ? "WEMVA_KILL_SYNC" : "WEMVA_KILL_CALL";
        const long at = row.kill_sync ? row.kill_sync : round;
        SCOPED_TRACE("round " + std::to_string(round) + ", killed at " + kill + "=" + std::to_string(at));
        lay();
        ASSERT_EQ(cgstep({{kill, std::to_string(at)}}).status, 128 + SIGKILL);
        const auto ends = readers_at_once(dir, row.readers);
        ASSERT_EQ(ends.size(), static_cast<std::size_t>(row.readers));
        const std::string s = read_file(dir + "/s.H@");
        EXPECT_TRUE(s == before || s == committed);
        const std::string u = testsupport::be_floats(negated(testsupport::from_be(s)));
        int said = 0;
        for (int k = 1; k <= row.readers; ++k) {
            const auto& [status, err] = ends[static_cast<std::size_t>(k - 1)];
            EXPECT_EQ(status, 0) << "reader " << k << ": " << err;
            if (!err.empty()) {
                ++said;
                EXPECT_TRUE(err.find(s == before ? "did not finish: it is rolled back"
                                                 : "had finished but not cleaned up") != std::string::npos &&
                            std::count(err.begin(), err.end(), '\n') == 1)
                    << "reader " << k << ": " << err;
            }
            EXPECT_EQ(read_file(dir + "/u" + std::to_string(k) + ".H@"), u) << "reader " << k;
        }
        EXPECT_LE(said, 1);
        for (const auto& [name, bytes] : files_in(d)) EXPECT_EQ(name.find("before-run."), std::string::npos) << name;
    }
}

// Eight and 32 readers after a kill at every call; 32 after a kill before
// the third sync, sixteen rounds. The row, then the shard.
INSTANTIATE_TEST_SUITE_P(
    , KeepingReaders,
    ::testing::Combine(::testing::Values(ReadersRow{"eight_every_call", 8, 0, 0},
                                         ReadersRow{"thirty_two_every_call", 32, 0, 0},
                                         ReadersRow{"thirty_two_third_sync", 32, 3, 16}),
                       ::testing::Range(0L, kReaderShards)),
    [](const ::testing::TestParamInfo<std::tuple<ReadersRow, long>>& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });

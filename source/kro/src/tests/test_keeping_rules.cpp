// Rules of the keeping that no kill shows, on whole stepdir and shotrand
// runs: where a failed sync sends the run (back before the commit's rename,
// forward after it), the order of a copy's sync, its journal entry and its
// name, a live writer's copy never taken for a dead run's, the second look
// beside a file under its lock, how a run is told live where locks tell
// nothing (its process's start time; a run listed as gone that lives), a
// created file told by its handle where there is no birth time, and
// another user's journal beside that user's own output.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "mounts.h"
#include "seeded_values.h"
#include "xdr_floats.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::read_file;
using testsupport::shell_quote;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kStepdir = WEMVA_STEPDIR;

using Env = std::map<std::string, std::string>;
using State = std::map<std::string, std::string>;

// A conjugate-gradient step over an existing direction: histories in d, data
// in d/data (the journal in one, a link in the other).
struct Cgstep {
    TempDir t;
    std::string d, data;

    // In a temporary directory, or in dir (made here).
    explicit Cgstep(const std::string& dir = "")
        : d(dir.empty() ? std::filesystem::canonical(t.path()).string() : dir), data(d + "/data") {
        mkdir(d.c_str(), 0755);
        mkdir(data.c_str(), 0755);
    }

    void lay() const {
        for (const std::string& dir : {d, data})
            for (const auto& f : std::filesystem::directory_iterator(dir))
                if (f.is_regular_file()) std::filesystem::remove(f.path());
        for (const auto& [name, seed] : {std::pair{"go", 1u}, {"gp", 2u}, {"s", 3u}}) {
            const std::string at = data + "/" + name + ".H@";
            write_file(at, testsupport::be_floats(testsupport::seeded_values(12, seed, 2.0f)));
            write_file(d + "/" + name + ".H", "\t\tn1=2\n\t\td1=10\n\t\to1=0\n\t\tn2=3\n\t\td2=10\n\t\to2=0\n"
                                                  "\t\tn3=2\n\t\td3=5\n\t\to3=0\n\t\tin=\"" + at +
                                                  "\"\n\t\tdata_format=\"xdr_float\"\n");
        }
    }

    // The step (or stepdir with words) with module preloaded and env added.
    ChildResult run(const Env& env = {}, const char* module = WEMVA_KILL_AT_CALL,
                    std::vector<std::string> words = {"method=cgstep", "grdo=go.H", "grdp=gp.H", "srch=s.H"}) const {
        ChildOptions opt;
        opt.cwd = d;
        opt.unset_env = {"DATAPATH"};
        opt.env = env;
        testsupport::preload(opt.env, module);
        words.insert(words.begin(), "stepdir");
        words.push_back("datapath=" + data + "/");
        return testsupport::run_program(kStepdir, words, opt);
    }

    State state() const { return testsupport::undated_files_in({{d, ""}, {data, "data/"}}); }

    // The lines of a record of a run (kill_at_call's WEMVA_LOG_TO), as fields.
    static std::vector<std::vector<std::string>> calls(const std::string& record) {
        std::vector<std::vector<std::string>> all;
        std::istringstream lines(record);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            all.push_back(f);
        }
        return all;
    }
};

bool is_sync(const std::vector<std::string>& call) { return call[0] == "sync" || call[0] == "syncdir"; }

// The state without what the keeping leaves (copies, journals, links).
State outputs_of(const State& s) {
    State out;
    for (const auto& [name, bytes] : s)
        if (name.find("before-run.") == std::string::npos) out[name] = bytes;
    return out;
}

long lines_of(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

// A failed sync is never tried again. Before the commit's rename (the
// journal, a link, a copy, a directory, an output) the run fails: status 23
// in one line naming the file and the error, every output as before and
// nothing left. The sync of the commit's own directory and the syncs of the
// clean-up come after the rename: the run goes forward, status 0 with the
// outputs as written and one line saying which directory could not be
// synced; the same command again completes the clean-up first. The one
// sync that fails unsaid is the probe's of its file system (once a run).
TEST(KeepingSyncs, AFailedSyncGoesBackBeforeTheCommitAndForwardAfterIt) {
    const Cgstep p;
    p.lay();
    const State before = p.state();
    const std::string record = p.d + "/record";
    ASSERT_EQ(p.run({{"WEMVA_LOG_TO", record}}).status, 0);
    const auto calls = Cgstep::calls(read_file(record));
    unlink(record.c_str());
    const State once = p.state();
    ASSERT_EQ(p.run().status, 0);
    const State twice = p.state();
    // The syncs made before the commit's rename, and all of them.
    long syncs = 0, committed_after = -1;
    for (const auto& c : calls) {
        if (c[0] == "rename" && c.size() > 2 && c[2].ends_with(".committed")) committed_after = syncs;
        syncs += is_sync(c);
    }
    ASSERT_GT(committed_after, 5);
    ASSERT_GT(syncs, committed_after + 1);
    const std::string failed = p.d + "/failed";
    int probes = 0;
    for (long k = 1; k <= syncs; ++k) {
        SCOPED_TRACE("sync " + std::to_string(k) + " of " + std::to_string(syncs) + " failed, the commit after " +
                     std::to_string(committed_after));
        p.lay();
        const ChildResult r = p.run({{"WEMVA_FAIL_SYNC", std::to_string(k)}, {"WEMVA_FAILED_TO", failed}});
        std::string path = read_file(failed);
        unlink(failed.c_str());
        ASSERT_TRUE(path.ends_with('\n')) << r.err;
        path.pop_back();
        // The probe of the file system's directory sync is no sync of the
        // run: once, and the run as it would be.
        if (r.status == 0 && r.err.empty()) {
            ++probes;
            EXPECT_TRUE(p.state() == once) << path;
            continue;
        }
        EXPECT_EQ(lines_of(r.err), 1) << r.err;
        if (k <= committed_after) {
            EXPECT_EQ(r.status, 23) << path << "\n" << r.err;
            EXPECT_NE(r.err.find(path.substr(path.rfind('/') + 1) + "'"), std::string::npos) << path << "\n" << r.err;
            EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
            EXPECT_TRUE(p.state() == before) << path << "\n" << r.err;
            continue;
        }
        ASSERT_EQ(r.status, 0) << path << "\n" << r.err;
        const State left = p.state();
        EXPECT_TRUE(outputs_of(left) == outputs_of(once)) << path;
        std::string journal;
        for (const auto& [name, bytes] : left)
            if (name.ends_with(".committed")) journal = p.d + "/" + name;
        ASSERT_FALSE(journal.empty()) << "no committed journal left";
        EXPECT_EQ(r.err, "the run finished and its outputs are committed, but " +
                             std::string(k == committed_after + 1 ? "the directory of its journal"
                                                                  : "a directory of its copies") +
                             " could not be synced ('" + path +
                             "': Input/output error): the next run finishes its clean-up from its journal '" +
                             journal + "'\n");
        const ChildResult next = p.run();
        ASSERT_EQ(next.status, 0) << next.err;
        EXPECT_NE(next.err.find("had finished but not cleaned up: its clean-up is completed (journal '" + journal +
                                "')\n"),
                  std::string::npos)
            << next.err;
        EXPECT_TRUE(p.state() == twice);
    }
    EXPECT_EQ(probes, 1);
}

// Each copy is synced under its partial name, then its `copied` entry is
// appended to the journal and synced, and only then does the copy take its
// name: on the record of a run's calls, with the journal's bytes at each of
// its syncs.
TEST(KeepingSyncs, ACopyIsSyncedAndNotedBeforeItTakesItsName) {
    const Cgstep p;
    p.lay();
    const TempDir rec;
    const std::string record = rec.file("record"), snap = rec.file("snap");
    mkdir(snap.c_str(), 0755);
    ASSERT_EQ(p.run({{"WEMVA_LOG_TO", record}, {"WEMVA_SNAPSHOT_TO", snap}}).status, 0);
    const auto calls = Cgstep::calls(read_file(record));
    // Whether the journal's bytes at a sync note the copy of file.
    const auto notes_copy = [](const std::vector<std::string>& sync, const std::string& file) {
        const std::string& journal = sync[1];
        const std::string dir = journal.substr(0, journal.rfind('/') + 1);
        std::istringstream lines(sync.size() > 2 ? read_file(sync[2]) : "");
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("copied\t")) {
                const std::string path = line.substr(7, line.find('\t', 7) - 7);
                if ((path.starts_with('/') ? path : dir + path) == file) return true;
            }
        return false;
    };
    int renamed = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        const std::size_t mark = c[1].find(".partial-copy.");
        if (c[0] != "rename" || mark == std::string::npos) continue;
        ++renamed;
        const std::string partial = c[1], file = partial.substr(0, mark);
        SCOPED_TRACE("the copy of " + file);
        EXPECT_EQ(c[2], file + ".before-run." + partial.substr(mark + 14));
        // The last sync of the partial copy, the journal's first sync that
        // notes it and the last write of the journal before that, all before
        // the rename.
        std::ptrdiff_t synced = -1, noted = -1, written = -1;
        for (std::size_t j = 0; j < i; ++j) {
            const auto& e = calls[j];
            const bool journal = e[1].ends_with(".journal");
            if (e[0] == "sync" && e[1] == partial) synced = static_cast<std::ptrdiff_t>(j);
            if (journal && e[0] == "write" && noted < 0) written = static_cast<std::ptrdiff_t>(j);
            if (journal && e[0] == "sync" && noted < 0 && notes_copy(e, file)) noted = static_cast<std::ptrdiff_t>(j);
        }
        EXPECT_GE(synced, 0) << "never synced";
        EXPECT_GE(noted, 0) << "not noted in the journal before its rename";
        if (noted >= 0) {
            EXPECT_LT(synced, written) << "noted before it was synced";
        }
    }
    EXPECT_EQ(renamed, 4);  // history and data of grdo and srch
}

namespace {

// The step held at its first read of srch's data, where a copy of s.H
// without a journal is laid, the shell line reader (run in p.d, its status
// written to at/status) started, and after two seconds the shell line then
// run and the copy removed. The step's result, once the reader has ended.
ChildResult beside_an_orphan(const Cgstep& p, const std::string& reader, const std::string& then,
                             const std::string& at) {
    const std::string copy = shell_quote(p.d + "/s.H.before-run.77");
    const std::string hold = "cd " + shell_quote(p.d) + " || exit; cp s.H " + copy + "; (" + reader +
                             "; echo $? >" + shell_quote(at + "/status") + ") & sleep 2; " + then + "; rm " + copy;
    const ChildResult w =
        p.run({{"WEMVA_HOLD_AT", p.data + "/s.H@"}, {"WEMVA_HOLD_RUN", hold}}, WEMVA_HOLD_AT_READ);
    for (int waited = 0; access((at + "/status").c_str(), F_OK) != 0 && waited < 600; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return w;
}

}  // namespace

// What a scan sees beside a file that a live run writes is never taken for
// what a dead run left, even where the journal that accounts for it is not
// seen (being made, or removed): here a copy without a journal beside the
// direction while the run writing it is held at a read. The reader waits
// for the writer's lock, looks again once the copy is gone and reads what
// the writer committed.
TEST(KeepingScans, ALiveWritersCopyIsNoOrphan) {
    const Cgstep p;
    p.lay();
    ASSERT_EQ(p.run().status, 0);
    const std::string committed = read_file(p.data + "/s.H@");
    p.lay();
    const TempDir said;
    const std::string at = said.path();
    const std::string reader = shell_quote(kStepdir) + " grdo=s.H srch=u.H datapath=" + shell_quote(p.data + "/") +
                               " >/dev/null 2>" + shell_quote(at + "/err");
    // The reader started while the copy lies there; whether it still waits
    // when the copy goes.
    const ChildResult w = beside_an_orphan(
        p, reader, "[ -e " + shell_quote(at + "/status") + " ] || echo waits >" + shell_quote(at + "/waits"), at);
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(read_file(at + "/status"), "0\n") << read_file(at + "/err");
    EXPECT_EQ(read_file(at + "/err"), "");
    EXPECT_EQ(read_file(at + "/waits"), "waits\n") << "the reader did not wait for the writer";
    auto s = testsupport::from_be(committed);
    for (float& v : s) v = 0.0f - v;
    EXPECT_EQ(read_file(p.data + "/u.H@"), testsupport::be_floats(s));
}

namespace {

// The journal a run left in p's directories (`before-run.N.journal`), or "".
std::string journal_left(const Cgstep& p) {
    for (const std::string& dir : {p.d, p.data})
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            const std::string name = f.path().filename().string();
            if (name.starts_with("before-run.") && name.ends_with(".journal")) return f.path().string();
        }
    return "";
}

// The number N of a journal `.../before-run.N.journal`.
std::string run_of(const std::string& journal) {
    const std::string name = journal.substr(journal.rfind('/') + 1);
    return name.substr(11, name.size() - 11 - 8);
}

// Modules preloaded in turn, as LD_PRELOAD takes them.
std::string modules(std::initializer_list<const char*> all) {
    std::string list;
    for (const char* m : all) {
        if (!list.empty()) list += ':';
        list += m;
    }
    return list;
}

const Env kNoLocks = {{"WEMVA_LOCKS_FAIL_WITH", "ENOLCK"}};

}  // namespace

// A reader that meets a copy without a journal beside its input waits for
// the writer's lock, then looks again holding a shared lock on the file
// until it has decided: a writer started while it looks again is refused.
// (Here the writer of the copy is held at a read; the reader is held at
// its second look, where a second writer of the file starts.)
TEST(KeepingRules, SecondScanHoldsItsLock) {
    const Cgstep p;
    p.lay();
    const TempDir said;
    const std::string at = said.path();
    // Read at the second look only: it appears while the reader waits.
    const std::string mark = p.d + "/before-run.99.link";
    const std::string writer = shell_quote(kStepdir) + " method=cgstep grdo=go.H grdp=gp.H srch=s.H datapath=" +
                               shell_quote(p.data + "/") + " >/dev/null 2>" + shell_quote(at + "/w_err") +
                               "; echo $? >" + shell_quote(at + "/w_status");
    const std::string reader = "LD_PRELOAD=" + shell_quote(WEMVA_HOLD_AT_READ) + " WEMVA_HOLD_AT=" +
                               shell_quote(mark) + " WEMVA_HOLD_RUN=" + shell_quote(writer) + " " +
                               shell_quote(kStepdir) + " grdo=s.H srch=u.H datapath=" + shell_quote(p.data + "/") +
                               " >/dev/null 2>" + shell_quote(at + "/err");
    const ChildResult w = beside_an_orphan(p, reader, "printf x >" + shell_quote(mark), at);
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(read_file(at + "/status"), "0\n") << read_file(at + "/err");
    EXPECT_EQ(read_file(at + "/w_status"), "23\n") << "a writer ran while the reader looked again";
    EXPECT_EQ(read_file(at + "/w_err"), kStepdir + ": history \"s.H\" of tag srch: another run is reading it; "
                                                   "run this command again once that run has ended; nothing was "
                                                   "written\n");
}

// Where locks tell nothing, a journal whose process lives but started at
// another time than its run is a dead run's (the pid was reused): the same
// command puts it right and ends with a lone run's result.
TEST(KeepingRules, ALivePidOfAnotherStartIsADeadRun) {
    const Cgstep p;
    const std::string fail = modules({WEMVA_FAIL_LOCKS, WEMVA_KILL_AT_CALL});
    p.lay();
    const TempDir aside;
    Env count = kNoLocks;
    count["WEMVA_CALLS_TO"] = aside.file("calls");
    ASSERT_EQ(p.run(count, fail.c_str()).status, 0);
    const State lone = p.state();
    p.lay();
    Env kill = kNoLocks;
    kill["WEMVA_KILL_CALL"] = std::to_string(std::stol(read_file(aside.file("calls"))) / 2);
    ASSERT_EQ(p.run(kill, fail.c_str()).status, 128 + 9);
    const std::string journal = journal_left(p);
    ASSERT_NE(journal, "");
    // The killed run's pid given to this live process.
    std::string text = read_file(journal);
    const std::size_t pid = text.find("\tpid="), end = text.find('\t', pid + 1);
    ASSERT_TRUE(pid != std::string::npos && end != std::string::npos) << text;
    text.replace(pid, end - pid, "\tpid=" + std::to_string(getpid()));
    write_file(journal, text);
    const ChildResult again = p.run(kNoLocks, WEMVA_FAIL_LOCKS);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("run " + run_of(journal) + " did not finish: it is rolled back"), std::string::npos)
        << again.err;
    EXPECT_TRUE(p.state() == lone);
}

// Where locks tell nothing, a run listed in WEMVA_GONE_RUNS whose process
// lives is live all the same: a reader started beside it with its number
// listed is refused, and the run ends well with its result.
TEST(KeepingRules, AListedRunThatLivesIsLive) {
    const Cgstep p;
    p.lay();
    ASSERT_EQ(p.run(kNoLocks, WEMVA_FAIL_LOCKS).status, 0);
    const State lone = p.state();
    p.lay();
    const TempDir said;
    const std::string at = said.path();
    const std::string reader =
        "cd " + shell_quote(p.d) + " && WEMVA_GONE_RUNS=$(find . data -maxdepth 1 -name 'before-run.*.journal' | "
        "sed 's/.*before-run\\.\\([0-9]*\\)\\.journal/\\1/') LD_PRELOAD=" + shell_quote(WEMVA_FAIL_LOCKS) + " " +
        shell_quote(kStepdir) + " grdo=s.H srch=u.H datapath=" + shell_quote(p.data + "/") + " >/dev/null 2>" +
        shell_quote(at + "/err") + "; echo $? >" + shell_quote(at + "/status");
    Env hold = kNoLocks;
    hold["WEMVA_HOLD_AT"] = p.data + "/gp.H@";
    hold["WEMVA_HOLD_RUN"] = reader;
    const ChildResult w = p.run(hold, modules({WEMVA_HOLD_AT_READ, WEMVA_FAIL_LOCKS}).c_str());
    EXPECT_EQ(read_file(at + "/status"), "23\n") << read_file(at + "/err");
    EXPECT_NE(read_file(at + "/err").find("history \"s.H\" of tag grdo: another run is writing it"),
              std::string::npos)
        << read_file(at + "/err");
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_TRUE(p.state() == lone);
}

// On ext4 with 128-byte inodes (no birth time) the file handle tells a file
// from a later one on its inode: a file the run creates takes its name by a
// rename and keeps no second name beside it while the run lives (where
// nothing tells, as on FUSE, it would).
TEST(KeepingRules, AHandleTellsACreatedFileWithoutBirthTime) {
    const testsupport::Mount m(testsupport::Fs::ext4_128);
    WEMVA_NEED_MOUNT(m);
    const Cgstep p(m.path() + "/run");
    p.lay();
    const TempDir said;
    const std::string listing = said.file("listing");
    const ChildResult r = p.run({{"WEMVA_HOLD_AT", p.data + "/go.H@"},
                                 {"WEMVA_HOLD_RUN", "ls -a " + shell_quote(p.d) + " " + shell_quote(p.data) + " >" +
                                                        shell_quote(listing)}},
                                WEMVA_HOLD_AT_READ, {"grdo=go.H", "srch=new.H"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string names = read_file(listing);
    for (const char* made : {"\nnew.H\n", "\nnew.H@\n"})
        EXPECT_NE(names.find(made), std::string::npos) << "not made while the run was held:\n" << names;
    EXPECT_EQ(names.find(".new-file."), std::string::npos) << names;
}

namespace {

// shotrand with words in dir (data there too) as the user of uid in group
// 65534 (kill_at_call preloaded, env added).
ChildResult shotrand_as(unsigned uid, const std::string& dir, std::vector<std::string> words, const Env& env = {}) {
    ChildOptions opt;
    opt.cwd = dir;
    opt.unset_env = {"DATAPATH"};
    opt.env = env;
    testsupport::preload(opt.env, WEMVA_KILL_AT_CALL);
    words.insert(words.begin(),
                 {"setpriv", "--reuid=" + std::to_string(uid), "--regid=65534", "--clear-groups", WEMVA_SHOTRAND});
    words.push_back("datapath=" + dir + "/");
    return testsupport::run_program("/usr/bin/setpriv", words, opt);
}

}  // namespace

// A run of user B over B's own output killed at each call, in a directory
// of their group (2775); user A of the group then reads B's output.
// Where B's run left copies of the output under its uncommitted journal,
// A is refused in one line that names B, who alone can put it right, and
// B's files stay as they were; where B's run committed, or left nothing,
// A ends well.
TEST(KeepingRules, AnotherUsersJournalOfTheirOwnFileRefusesNamingTheOwner) {
    if (geteuid() != 0) {
        if (testsupport::places_required()) FAIL() << "needs root to run as two users";
        GTEST_SKIP() << "needs root to run as two users";
    }
    // nobody, and a user without a name, of one group
    constexpr unsigned kB = 65534, kA = 65533, kGroup = 65534;
    const passwd* b = getpwuid(kB);
    const std::string owner = b ? b->pw_name : std::to_string(kB);
    const TempDir t;
    const std::string dir = std::filesystem::canonical(t.path()).string() + "/group";
    ASSERT_TRUE(chmod(t.path().c_str(), 0755) == 0 && mkdir(dir.c_str(), 0755) == 0 &&
                chown(dir.c_str(), 0, kGroup) == 0 && chmod(dir.c_str(), 02775) == 0);
    const auto lay = [&] {
        for (const auto& f : std::filesystem::directory_iterator(dir)) std::filesystem::remove(f.path());
        for (const auto& [name, axis, n, seed] : {std::tuple{"spec", "n1=2\n\t\td1=0.5\n\t\to1=2.5", 4, 5u},
                                                  {"o", "n1=3\n\t\td1=0.5\n\t\to1=1", 6, 6u}}) {
            const std::string h = dir + "/" + name + ".H", at = h + "@";
            write_file(at, testsupport::be_floats(testsupport::seeded_values(static_cast<std::size_t>(n), seed)));
            write_file(h, std::string("\t\t") + axis + "\n\t\tesize=8\n\t\tin=\"" + at +
                              "\"\n\t\tdata_format=\"xdr_float\"\n");
            for (const std::string& f : {h, at})
                ASSERT_TRUE(chown(f.c_str(), kB, kGroup) == 0 && chmod(f.c_str(), 0664) == 0) << f;
        }
    };
    const std::vector<std::string> write = {"soufnc=spec.H", "ngx=2", "nsx=2", "iseed=1", "output=o.H"},
                                   read = {"soufnc=o.H", "ngx=2", "iseed=2", "output=u.H"};
    const std::vector<std::string> output = {dir + "/o.H", dir + "/o.H@"};
    const auto state = [&] { return testsupport::undated_files_in({{dir, ""}}); };
    const TempDir counted;
    ASSERT_EQ(chmod(counted.path().c_str(), 0777), 0);
    lay();
    ASSERT_EQ(shotrand_as(kB, dir, write, {{"WEMVA_CALLS_TO", counted.file("calls")}}).status, 0);
    const long calls = std::stol(read_file(counted.file("calls")));
    long refused = 0;
    for (long k = 1; k <= calls; ++k) {
        SCOPED_TRACE("B killed at call " + std::to_string(k) + " of " + std::to_string(calls));
        lay();
        ASSERT_EQ(shotrand_as(kB, dir, write, {{"WEMVA_KILL_CALL", std::to_string(k)}}).status, 128 + 9);
        // What the killed run left: its journal, committed or not, and
        // copies of the output.
        bool uncommitted = false, committed = false, copies = false;
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            const std::string name = f.path().filename().string();
            uncommitted |= name.starts_with("before-run.") && name.ends_with(".journal");
            committed |= name.starts_with("before-run.") && name.ends_with(".committed");
            copies |= name.starts_with("o.H") && name.find(".before-run.") != std::string::npos;
        }
        const State left = state();
        const ChildResult r = shotrand_as(kA, dir, read);
        if (committed || !uncommitted) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        // Its journal alone, before the first copy: B changed nothing yet.
        if (!copies && r.status == 0) continue;
        ++refused;
        EXPECT_EQ(r.status, 23) << r.err;
        EXPECT_EQ(lines_of(r.err), 1) << r.err;
        for (const std::string& word : {owner, std::string("\"o.H\"")})
            EXPECT_NE(r.err.find(word), std::string::npos) << word << " unsaid: " << r.err;
        EXPECT_EQ(r.err.find("journal does not name"), std::string::npos) << "B's journal was not read: " << r.err;
        EXPECT_TRUE(state() == left);
    }
    EXPECT_GT(refused, 0);
}

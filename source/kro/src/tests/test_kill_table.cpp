// The keeping of every program as one table: each run killed by SIGKILL at
// every call that changes a file (the preloaded module kill_at_call), over an
// existing output, into a new output, and with its output then read as the
// input of another run. The same command again, or that reader, ends with
// status 0 and a lone run's result: the whole state of the histories' and
// the data's directories is that of runs that were never killed, nothing of
// either run left. Shards of the kill points run as separate tests. The
// table runs again where users run (on mounted file systems, under modules
// where rename flags or locks fail), and beside it the tests of those
// places: runs stopped by SIGTERM under an allocator that aborts in a
// signal handler, runs that fault at each sync, a user's file on a killed
// run's inode, readers and journals where locks tell nothing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.h"
#include "crash_states.h"
#include "mounts.h"
#include "xdr_floats.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::TempDir;

namespace {

using Env = std::map<std::string, std::string>;
using State = std::map<std::string, std::string>;

// Where a row runs besides this machine's own directories: on a file system
// mounted for it, or with modules preloaded before kill_at_call (their
// settings in env; proof, a line they note where they made the place), and
// for locks of one node an NFS mount without locks at the row's directory
// in the mount table the programs read.
struct Where {
    const char* name;
    std::optional<testsupport::Fs> fs = {};
    std::string modules = {};
    Env env = {};
    bool nfs_nolock = false;
    const char* proof = nullptr;
};

const std::vector<Where>& places() {
    using testsupport::Fs;
    static const std::vector<Where> all = {
        {"bindfs", Fs::bindfs},
        {"ext4_128", Fs::ext4_128},
        {"renameflags", {}, WEMVA_RENAME_FLAGS_REFUSED, {}, false, "rename flags refused"},
        {"enolck", {}, WEMVA_FAIL_LOCKS, {{"WEMVA_LOCKS_FAIL_WITH", "ENOLCK"}}, false, "lock failed"},
        {"enosys", {}, WEMVA_FAIL_LOCKS, {{"WEMVA_LOCKS_FAIL_WITH", "ENOSYS"}}, false, "lock failed"},
        {"nodelocal", {}, WEMVA_NODE_LOCAL_LOCKS, {}, true, "lock granted"},
        {"sshfs", Fs::sshfs},
        // Neither rename flags nor links, as on sshfs (stepdir's rows only).
        {"renameflags_nolinks", {}, WEMVA_RENAME_FLAGS_REFUSED, {{"WEMVA_NO_LINKS", "1"}}, false,
         "rename flags refused"},
    };
    return all;
}

// The places of the whole table: all but the last.
constexpr int kTablePlaces = 7;

// text as a field of /proc/self/mountinfo (blanks, tabs, newlines and
// backslashes in octal).
std::string mountinfo_field(const std::string& text) {
    std::string f;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char o[5];
            std::snprintf(o, sizeof o, "\\%03o", static_cast<unsigned char>(c));
            f += o;
        } else {
            f += c;
        }
    }
    return f;
}

// The system's mount table and, last, an NFS mount with "nolock" at dir of
// dir's mount id.
std::string mountinfo_with_nfs_at(const std::string& dir) {
    struct statx sx {};
    statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &sx);
    return testsupport::read_file("/proc/self/mountinfo") + std::to_string(sx.stx_mnt_id) + " 1 0:4000 / " +
           mountinfo_field(dir) +
           " rw,relatime shared:4000 - nfs fileserver:/export rw,vers=3,rsize=1048576,wsize=1048576,hard,nolock,"
           "proto=tcp,timeo=600,retrans=2,sec=sys,local_lock=all,addr=192.0.2.10\n";
}

// Histories in the root, data in root/data (the data path), TMPDIR
// root/tmp: in a temporary directory, or on the place's mount.
struct Site {
    const Where* where;
    std::unique_ptr<testsupport::Mount> mount;
    TempDir own, aside;
    std::string root;
    std::string data = root + "/data", tmp = root + "/tmp";

    explicit Site(const Where* w = nullptr)
        : where(w), mount(w && w->fs ? std::make_unique<testsupport::Mount>(*w->fs) : nullptr),
          root(mount ? mount->path() + "/run" : own.path()) {
        if (mount && !mount->mounted()) return;
        mkdir(root.c_str(), 0755);
        mkdir(data.c_str(), 0755);
        mkdir(tmp.c_str(), 0755);
        if (w && w->nfs_nolock) testsupport::write_file(aside.file("mountinfo"), mountinfo_with_nfs_at(root));
    }

    std::string file(const std::string& name) const { return root + "/" + name; }

    // Every file of the three places removed (what killed runs left too).
    void clear() const {
        for (const auto& dir : {root, data, tmp})
            for (const auto& f : std::filesystem::directory_iterator(dir))
                if (!f.is_directory()) std::filesystem::remove(f.path());
    }

    // A data set: history name.H here with axes, its data in the data path.
    void put(const std::string& name, const std::string& axes, const std::vector<float>& values,
             int esize = 4) const {
        const std::string at = data + "/" + name + ".H@";
        testsupport::write_file(at, testsupport::be_floats(values));
        testsupport::write_file(file(name + ".H"), axes + "\t\tesize=" + std::to_string(esize) + "\n\t\tin=\"" +
                                                       at + "\"\n\t\tdata_format=\"xdr_float\"\n");
    }

    // The words and settings of a run here: the place's modules, then
    // kill_at_call, preloaded; env added.
    ChildOptions options(const Env& env = {}) const {
        ChildOptions opt;
        opt.cwd = root;
        opt.unset_env = {"DATAPATH"};
        opt.env = env;
        opt.env["TMPDIR"] = tmp;
        opt.env["OMP_NUM_THREADS"] = "1";
        std::string modules = WEMVA_KILL_AT_CALL;
        if (where) {
            for (const auto& [name, value] : where->env) opt.env.emplace(name, value);
            if (where->nfs_nolock) opt.env["WEMVA_MOUNTINFO"] = aside.file("mountinfo");
            opt.env["WEMVA_PLACE_NOTES"] = aside.file("notes");
            if (!where->modules.empty()) modules = where->modules + ":" + modules;
        }
        testsupport::preload(opt.env, modules.c_str());
        return opt;
    }

    // words[0] is the program's path; killed after timeout seconds.
    ChildResult run(std::vector<std::string> words, const Env& env = {}, int timeout = 120) const {
        words.push_back("datapath=" + data + "/");
        const std::string path = words[0];
        words[0] = path.substr(path.rfind('/') + 1);
        ChildOptions opt = options(env);
        opt.timeout_seconds = timeout;
        return run_program(path, words, opt);
    }

    State state() const { return testsupport::undated_files_in({{root, ""}, {data, "data/"}, {tmp, "tmp/"}}); }

    // Whether the runs so far were where the place says: its modules noted
    // its proof.
    bool held() const {
        const std::string notes = testsupport::read_file(aside.file("notes"));
        return !where || !where->proof || testsupport::has_line(notes, where->proof);
    }
};

// Reproducible values in [-1, 1).
std::vector<float> values(std::size_t n, std::uint32_t seed) {
    std::vector<float> c(n);
    for (auto& v : c) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    return c;
}

// Axes of the lengths given, at 10 m from 0.
std::string axes(std::initializer_list<int> n) {
    std::string text;
    int k = 0;
    for (const int len : n) {
        const std::string i = std::to_string(++k);
        text += "\t\tn" + i + "=" + std::to_string(len) + "\n\t\td" + i + "=10\n\t\to" + i + "=0\n";
    }
    return text;
}

const std::string kStepdir = WEMVA_STEPDIR, kShotrand = WEMVA_SHOTRAND, kWavetomo = WEMVA_WAVETOMO;

// stepdir: a conjugate-gradient step over an existing direction.
void lay_stepdir(const Site& p) {
    for (const auto& [name, seed] : {std::pair{"go", 1u}, {"gp", 2u}, {"s", 3u}, {"g", 4u}})
        p.put(name, axes({2, 2, 2}), values(8, seed));
}
const std::vector<std::string> kCgstep = {kStepdir, "method=cgstep", "grdo=go.H", "grdp=gp.H", "srch=s.H"};
// stepdir into a new srch.
const std::vector<std::string> kIntoNew = {kStepdir, "grdo=g.H", "srch=new.H"};

// shotrand: a spectrum of two frequencies; an earlier output o.H.
void lay_shotrand(const Site& p) {
    p.put("spec", "\t\tn1=2\n\t\td1=0.5\n\t\to1=2.5\n", values(4, 5), 8);
    p.put("o", "\t\tn1=3\n\t\td1=0.5\n\t\to1=1\n", values(6, 6), 8);
}
std::vector<std::string> shotrand_into(const std::string& output) {
    return {kShotrand, "soufnc=spec.H", "ngx=2", "nsx=2", "iseed=1", "output=" + output};
}

// wavetomo: a velocity of 8 x 4 x 3, receivers 4 x 2, two frequencies, one
// shot; an image perturbation without offsets; earlier outputs dvel, srIl.
void lay_wavetomo(const Site& p) {
    std::vector<float> v(8 * 4 * 3);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1000.0f + 20.0f * (i % 8) + 40.0f * (i / 32);
    p.put("bvel", axes({8, 4, 3}), v);
    const std::string data_axes = "\t\tn1=4\n\t\td1=10\n\t\to1=20\n\t\tn2=2\n\t\td2=10\n\t\to2=10\n"
                                  "\t\tn3=2\n\t\td3=20\n\t\to3=60\n\t\tn4=1\n\t\td4=30\n\t\to4=40\n"
                                  "\t\tn5=1\n\t\td5=10\n\t\to5=15\n";
    p.put("csou", data_axes, values(32, 7), 8);
    p.put("crec", data_axes, values(32, 8), 8);
    p.put("dimg", axes({1, 1, 8, 4, 3}), values(96, 9));
    p.put("dvel", axes({8, 4, 3}), values(96, 10));
    p.put("srIl", axes({8, 4, 3}), values(96, 11));
}
std::vector<std::string> tomadj_into(const std::string& dvel, const std::string& sril) {
    return {kWavetomo, "mode=tomadj", "add=y",   "memchk=n",   "report=n",   "nhx=1",      "csou=csou.H",
            "crec=crec.H", "bvel=bvel.H", "dimg=dimg.H", "dvel=" + dvel, "srIl=" + sril};
}

// A row of the table: what lies there before, the run killed and, for an
// output read as an input, the run that reads it.
struct Row {
    const char* name;
    void (*lay)(const Site&);
    std::vector<std::string> run;
    std::vector<std::string> reader = {};
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"stepdir_existing", lay_stepdir, kCgstep},
        {"stepdir_new", lay_stepdir, kIntoNew},
        {"stepdir_input", lay_stepdir, kCgstep, {kStepdir, "grdo=s.H", "srch=u.H"}},
        {"shotrand_existing", lay_shotrand, shotrand_into("o.H")},
        {"shotrand_new", lay_shotrand, shotrand_into("new.H")},
        {"shotrand_input", lay_shotrand, shotrand_into("o.H"),
         {kShotrand, "soufnc=o.H", "ngx=2", "iseed=2", "output=u.H"}},
        {"wavetomo_existing", lay_wavetomo, tomadj_into("dvel.H", "srIl.H")},
        {"wavetomo_new", lay_wavetomo, tomadj_into("new_dvel.H", "new_srIl.H")},
        {"wavetomo_input", lay_wavetomo, tomadj_into("dvel.H", "srIl.H"), {kStepdir, "grdo=dvel.H", "srch=u.H"}},
    };
    return table;
}

constexpr long kShards = 4;

// The states a kill of the row's run may end in, after the same command or
// the reader: over an output, one run or two (the killed one committed); read
// as an input, the reader's on the output as it was or as the run wrote it.
std::vector<State> lone_states(const Site& p, const Row& row, const std::function<void()>& lay) {
    std::vector<State> lone;
    const auto ends_well = [&](const std::vector<std::string>& words) {
        const ChildResult r = p.run(words);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    lay();
    ends_well(row.reader.empty() ? row.run : row.reader);
    lone.push_back(p.state());
    if (!row.reader.empty()) lay();
    ends_well(row.run);
    if (!row.reader.empty()) ends_well(row.reader);
    lone.push_back(p.state());
    return lone;
}

// The names of the files that differ between two states.
std::string unlike(const State& a, const State& b) {
    std::string names;
    for (const auto* one : {&a, &b})
        for (const auto& [name, bytes] : *one) {
            const State& other = one == &a ? b : a;
            const auto it = other.find(name);
            if ((it == other.end() || it->second != bytes) && (one == &a || !a.count(name))) names += " " + name;
        }
    return names.empty() ? " none" : names;
}

// now is one of the two states a, b.
void expect_either(const State& now, const State& a, const State& b) {
    EXPECT_TRUE(now == a || now == b) << "unlike either: " << unlike(now, a) << "; " << unlike(now, b);
}

using RowAndShard = std::tuple<int, long>;
using PlaceRowAndShard = std::tuple<int, int, long>;

std::size_t row_of(const RowAndShard& p) { return static_cast<std::size_t>(std::get<0>(p)); }
std::size_t row_of(const PlaceRowAndShard& p) { return static_cast<std::size_t>(std::get<1>(p)); }
long shard_of(const RowAndShard& p) { return std::get<1>(p); }
long shard_of(const PlaceRowAndShard& p) { return std::get<2>(p); }
const Where* where_of(const RowAndShard&) { return nullptr; }
const Where* where_of(const PlaceRowAndShard& p) { return &places()[static_cast<std::size_t>(std::get<0>(p))]; }

// A row of the table and a shard of what it tries, in a place (none: a
// temporary directory of this machine), with the states of lone runs that
// each try must end in.
template <typename Param>
class RowShard : public ::testing::TestWithParam<Param> {
protected:
    const Row& row = rows()[row_of(this->GetParam())];
    const long shard = shard_of(this->GetParam());
    const Site p{where_of(this->GetParam())};
    std::vector<State> lone;

    void lay() const {
        p.clear();
        row.lay(p);
    }

    void SetUp() override {
        if (p.mount) WEMVA_NEED_MOUNT(*p.mount);
        lone = lone_states(p, row, [this] { lay(); });
        ASSERT_FALSE(this->HasFailure());
        ASSERT_TRUE(p.held()) << "the runs were not where " << p.where->name << " says";
    }

    void expect_lone(const State& now) const { expect_either(now, lone[0], lone[1]); }

    // The row's run killed at each call of the shard, then the same command
    // (an output) or the reader (an input): status 0 and the state of lone
    // runs.
    void kill_at_each_call() {
        testsupport::KilledAtEachCall k{[this] { lay(); }, [this](const Env& env) { return p.run(row.run, env); },
                                        [this] { return p.state(); }};
        if (!row.reader.empty()) k.again = [this] { return p.run(row.reader); };
        testsupport::kill_at_each_call(
            k, p.file("calls"), [this](long, const State& now) { expect_lone(now); }, {shard, kShards});
    }

    // The row's run stopped by SIGTERM as each open that creates a file
    // returns (the file made, the run not yet told), then the same command
    // (an output) or the reader (an input): status 0 and the state of lone
    // runs, nothing of the stopped run left.
    void term_at_each_creation() {
        const std::string creates = p.aside.file("creates");
        lay();
        const ChildResult lone_run = p.run(row.run, {{"WEMVA_CREATES_TO", creates}});
        ASSERT_EQ(lone_run.status, 0) << lone_run.err;
        std::vector<long> calls;
        std::istringstream in(testsupport::read_file(creates));
        for (long call; in >> call;) calls.push_back(call);
        ASSERT_FALSE(calls.empty());
        for (const long call : calls) {
            SCOPED_TRACE("SIGTERM once the creation at call " + std::to_string(call) + " is made");
            lay();
            const ChildResult stopped = p.run(row.run, {{"WEMVA_KILL_CALL", std::to_string(call)},
                                                        {"WEMVA_KILL_SIGNAL", std::to_string(SIGTERM)},
                                                        {"WEMVA_KILL_AFTER", "1"}});
            ASSERT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
            const ChildResult again = row.reader.empty() ? p.run(row.run) : p.run(row.reader);
            ASSERT_EQ(again.status, 0) << again.err;
            expect_lone(p.state());
        }
    }
};

std::string row_shard_name(const ::testing::TestParamInfo<RowAndShard>& info) {
    return std::string(rows()[row_of(info.param)].name) + "_" + std::to_string(shard_of(info.param));
}

std::string place_row_shard_name(const ::testing::TestParamInfo<PlaceRowAndShard>& info) {
    return std::string(where_of(info.param)->name) + "_" + rows()[row_of(info.param)].name + "_shard" +
           std::to_string(shard_of(info.param));
}

class KeepingKills : public RowShard<RowAndShard> {};
class KeepingCrashes : public RowShard<RowAndShard> {};
class KeepingTermAtCreate : public RowShard<RowAndShard> {};
class KeepingFaults : public RowShard<RowAndShard> {};
// The kill table where users run (instantiated as KeepingKills/Place).
class Place : public RowShard<PlaceRowAndShard> {};

}  // namespace

// The row's run killed at each call of its shard, then the same command (an
// output) or the reader (an input): status 0 and the state of lone runs.
// Over an output, the state of one run or, where the killed run committed,
// of two; read as an input, the reader's result on the output as it was or
// as the killed run wrote it.
TEST_P(KeepingKills, AtEveryCallThenTheSameCommand) { kill_at_each_call(); }

INSTANTIATE_TEST_SUITE_P(, KeepingKills,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(rows().size())),
                                            ::testing::Range(0L, kShards)),
                         row_shard_name);

// Every row's run stopped by SIGTERM as each of its creations of a file is
// made, then the same command or the reader: status 0, nothing left.
TEST_P(KeepingTermAtCreate, ThenTheSameCommandLeavesNothing) { term_at_each_creation(); }

INSTANTIATE_TEST_SUITE_P(, KeepingTermAtCreate,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(rows().size())),
                                            ::testing::Values(0L)),
                         [](const ::testing::TestParamInfo<RowAndShard>& info) {
                             return std::string(rows()[row_of(info.param)].name);
                         });

// The same table on a FUSE mount (bindfs), on ext4 without birth times
// (128-byte inodes), where rename flags are refused, where locks fail
// (ENOLCK, ENOSYS), where locks hold on one node only (an NFS mount with
// "nolock") and on sshfs (a link gets another inode number).
TEST_P(Place, Row) { kill_at_each_call(); }

INSTANTIATE_TEST_SUITE_P(KeepingKills, Place,
                         ::testing::Combine(::testing::Range(0, kTablePlaces),
                                            ::testing::Range(0, static_cast<int>(rows().size())),
                                            ::testing::Range(0L, kShards)),
                         place_row_shard_name);

// Where neither rename flags nor links work: stepdir's rows.
INSTANTIATE_TEST_SUITE_P(KeepingKillsNoLinks, Place,
                         ::testing::Combine(::testing::Values(kTablePlaces), ::testing::Range(0, 3),
                                            ::testing::Range(0L, kShards)),
                         place_row_shard_name);

// The row's run crashed (a power cut) before each of its syncs and at its
// end: the run killed there, its files then taken back to what the disk
// holds by the record of its calls (crash_states: names as their directories
// were last synced, bytes as their files were, and each later name change
// alone and all of them). The same command ends with status 0 and the state
// of one run, or of two where the crashed run had committed. A partial copy
// of any size never stops it.
TEST_P(KeepingCrashes, AtEverySyncThenTheSameCommand) {
    const TempDir rec;
    const std::string record = rec.file("record"), snap = rec.file("snap"), spare = p.file("spare");
    // The run, killed before sync (none: to its end), recorded; the states
    // a crash then leaves.
    const auto crashed = [&](long sync) {
        lay();
        std::filesystem::remove_all(snap);
        std::filesystem::remove(record);
        mkdir(snap.c_str(), 0755);
        const auto before = testsupport::files_under(p.root);
        Env env = {{"WEMVA_LOG_TO", record}, {"WEMVA_SNAPSHOT_TO", snap}};
        if (sync > 0) env["WEMVA_KILL_SYNC"] = std::to_string(sync);
        const ChildResult r = p.run(row.run, env);
        EXPECT_EQ(r.status, sync > 0 ? 128 + SIGKILL : 0) << r.err;
        // Killed before the sync its record ends with.
        std::string calls = testsupport::read_file(record);
        if (sync > 0) calls.erase(calls.rfind('\n', calls.size() - 2) + 1);
        return testsupport::crash_states(before, calls, p.root);
    };
    crashed(0);
    const long syncs = testsupport::syncs_in(testsupport::read_file(record));
    EXPECT_GT(syncs, 5);
    long tried = 0;
    for (long sync = 1; sync <= syncs + 1; ++sync) {
        const long at = sync > syncs ? 0 : sync;
        const std::size_t states = crashed(at).size();
        for (std::size_t i = 0; i < states; ++i) {
            if (tried++ % kShards != shard) continue;
            const auto made = crashed(at);
            ASSERT_EQ(made.size(), states);
            SCOPED_TRACE("crashed before sync " + std::to_string(sync) + ": " + made[i].where);
            mkdir(spare.c_str(), 0755);
            testsupport::make_crash_state(made[i], spare);
            rmdir(spare.c_str());
            ASSERT_FALSE(HasFatalFailure());
            std::string laid;
            for (const auto& [name, bytes] : p.state()) laid += " " + name + " (" + std::to_string(bytes.size()) + ")";
            const ChildResult again = p.run(row.run);
            ASSERT_EQ(again.status, 0) << again.err << "the crash left:" << laid;
            expect_lone(p.state());
        }
    }
}

// The rows of outputs: stepdir and shotrand over existing outputs and into
// new ones.
INSTANTIATE_TEST_SUITE_P(, KeepingCrashes,
                         ::testing::Combine(::testing::Values(0, 1, 3, 4), ::testing::Range(0L, kShards)),
                         row_shard_name);

// The row's run faulting (SIGSEGV from the kernel) at each of its syncs, in
// every phase of its keeping: the good end's syncs of the outputs and its
// commit among them. It ends by the signal at once (a hang is killed after
// 10 s, status 137); the same command ends with status 0, saying at most
// the faulted run's put-right of what it left, and the state of one run, or
// of two where the faulted run had committed.
TEST_P(KeepingFaults, AtEverySyncEndTheRunThenTheSameCommandPutsItRight) {
    const TempDir rec;
    const std::string record = rec.file("record");
    lay();
    ASSERT_EQ(p.run(row.run, {{"WEMVA_LOG_TO", record}}).status, 0);
    const long syncs = testsupport::syncs_in(testsupport::read_file(record));
    EXPECT_GT(syncs, 5);
    for (long sync = 1; sync <= syncs; ++sync) {
        SCOPED_TRACE("a fault at sync " + std::to_string(sync) + " of " + std::to_string(syncs));
        lay();
        // Under the address sanitizer the fault goes to the program's own
        // handler, not the sanitizer's.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const ChildResult faulted =
            p.run(row.run,
                  {{"WEMVA_FAULT_SYNC", std::to_string(sync)},
                   {"ASAN_OPTIONS", (asan && *asan ? std::string(asan) + ":" : "") + "handle_segv=0"}},
                  10);
        ASSERT_EQ(faulted.status, 128 + SIGSEGV) << faulted.err;
        const ChildResult again = p.run(row.run);
        ASSERT_EQ(again.status, 0) << again.err;
        // What it says of the faulted run: at most its put-right.
        std::istringstream lines(again.err);
        int said = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find("-run.") != std::string::npos) {
                ++said;
                EXPECT_TRUE(line.find(" did not finish: it is rolled back") != std::string::npos ||
                            line.find(" had finished but not cleaned up") != std::string::npos)
                    << line;
            }
        EXPECT_LE(said, 1) << again.err;
        expect_lone(p.state());
    }
}

// The rows of outputs: every program over an existing output and into a
// new one.
INSTANTIATE_TEST_SUITE_P(, KeepingFaults,
                         ::testing::Combine(::testing::Values(0, 1, 3, 4, 6, 7), ::testing::Values(0L)),
                         [](const ::testing::TestParamInfo<RowAndShard>& info) {
                             return std::string(rows()[row_of(info.param)].name);
                         });

namespace {

const Row& row_named(const std::string& name) {
    for (const Row& r : rows())
        if (name == r.name) return r;
    throw std::logic_error("no row " + name);
}

// Env with more words.
Env with(Env env, const Env& more) {
    for (const auto& [name, value] : more) env[name] = value;
    return env;
}

// A row's run and, with the per-thread cache of glibc's malloc off or not.
class KeepingSignals : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

}  // namespace

// The row's run stopped by SIGTERM at each call that changes a file from
// its first creation of a file on (a data set's; not the journal's), with
// an allocator that aborts in a signal handler (alloc_in_handler, before
// kill_at_call), and again with glibc's per-thread cache off (each
// allocation then takes the arena's lock): the run ends by SIGTERM (143)
// with nothing aborted, its outputs put back as before it or, where it had
// committed, as it wrote them. The trap was set in every run, and in some
// runs a handler of the run put its outputs back.
TEST_P(KeepingSignals, ATermAtEveryCallPutsBackAllocatingNothing) {
#if defined(WEMVA_SANITIZE)
    GTEST_SKIP() << "the sanitizer's allocator comes before the trap of allocations in a signal handler";
#endif
    static const Where trap{"handlers", {}, WEMVA_ALLOC_IN_HANDLER};
    const Site p{&trap};
    const Row& row = row_named(std::get<0>(GetParam()));
    const TempDir aside;
    const std::string handled = aside.file("handled");
    Env env = {{"WEMVA_KILL_SIGNAL", std::to_string(SIGTERM)}, {"WEMVA_HANDLED_TO", handled}};
    if (std::get<1>(GetParam())) env["GLIBC_TUNABLES"] = "glibc.malloc.tcache_count=0";
    const auto lay = [&] {
        p.clear();
        row.lay(p);
        unlink(handled.c_str());
    };
    testsupport::KilledAtEachCall k{lay, [&](const Env& more) { return p.run(row.run, with(env, more)); },
                                    [&] { return p.state(); }};
    lay();
    const State before = p.state();
    env["WEMVA_FIRST_CREATE_TO"] = aside.file("first");
    const long calls = testsupport::calls_of_a_run(k, p.file("calls"));
    env.erase("WEMVA_FIRST_CREATE_TO");
    const State written = p.state();
    const std::string first = testsupport::read_file(aside.file("first"));
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(first.empty()) << "the run created no file";
    long put_back = 0;
    for (long call = std::stol(first); call <= calls; ++call) {
        SCOPED_TRACE("SIGTERM at call " + std::to_string(call));
        lay();
        const ChildResult r = k.run({{"WEMVA_KILL_CALL", std::to_string(call)}});
        ASSERT_EQ(r.status, 128 + SIGTERM) << r.err;
        const std::string notes = testsupport::read_file(handled);
        ASSERT_TRUE(notes.starts_with("allocator trapped\n")) << notes;
        const State now = p.state();
        expect_either(now, before, written);
        put_back += now == before && testsupport::has_line(notes, "handler " + std::to_string(SIGTERM));
    }
    EXPECT_GT(put_back, 0);
}

INSTANTIATE_TEST_SUITE_P(, KeepingSignals,
                         ::testing::Combine(::testing::Values("stepdir_new", "stepdir_existing", "wavetomo_new",
                                                              "wavetomo_existing"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char*, bool>>& info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_no_tcache" : "");
                         });

namespace {

// The files under dir (not below it) whose names begin with prefix, by
// path, with their inode numbers.
std::map<std::string, ino_t> files_named(const std::string& dir, const std::string& prefix) {
    std::map<std::string, ino_t> found;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        struct stat st {};
        if (f.path().filename().string().starts_with(prefix) && lstat(f.path().c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            found[f.path().string()] = st.st_ino;
    }
    return found;
}

}  // namespace

// On ext4 with 128-byte inodes (no birth time), stepdir into a new srch
// killed at each call; the user then removes every file of srch it left
// and at once makes files of their own in the same directories until each
// freed inode is one of theirs. The same command ends with status 0, every
// file of the user's as they made it, and otherwise a lone run's result:
// a file on the inode the killed run noted is not the one it created.
TEST(KeepingReusedInodes, AUsersFileOnAKilledRunsInodeIsLeftAlone) {
    static const Where ext4{"ext4_128", testsupport::Fs::ext4_128};
    const Site p{&ext4};
    WEMVA_NEED_MOUNT(*p.mount);
    const Row& row = row_named("stepdir_new");
    const auto lay = [&] {
        p.clear();
        row.lay(p);
    };
    const std::vector<State> lone = lone_states(p, row, lay);
    testsupport::KilledAtEachCall k{lay, [&](const Env& env) { return p.run(row.run, env); },
                                    [&] { return p.state(); }};
    const long calls = testsupport::calls_of_a_run(k, p.file("calls"));
    ASSERT_FALSE(HasFailure());
    long reused = 0;
    for (long call = 1; call <= calls; ++call) {
        SCOPED_TRACE("killed at call " + std::to_string(call));
        lay();
        ASSERT_EQ(k.run({{"WEMVA_KILL_CALL", std::to_string(call)}}).status, 128 + SIGKILL);
        std::map<std::string, std::string> mine;  // the user's files, by path, with their bytes
        for (const auto& dir : {p.root, p.data}) {
            const auto left = files_named(dir, "new.H");
            std::set<ino_t> freed;
            for (const auto& [path, ino] : left) {
                freed.insert(ino);
                ASSERT_EQ(unlink(path.c_str()), 0) << path;
            }
            std::vector<std::string> extra;
            for (int n = 0; !freed.empty() && n < 400; ++n) {
                const std::string path = dir + "/mine." + std::to_string(n);
                testsupport::write_file(path, "the user's own file " + std::to_string(n) + "\n");
                struct stat st {};
                ASSERT_EQ(stat(path.c_str(), &st), 0);
                if (freed.erase(st.st_ino)) mine[path] = testsupport::read_file(path);
                else extra.push_back(path);
            }
            ASSERT_TRUE(freed.empty()) << "no file of the user's took an inode srch's file left, in " << dir;
            for (const auto& path : extra) unlink(path.c_str());
        }
        reused += !mine.empty();
        const ChildResult again = p.run(row.run);
        ASSERT_EQ(again.status, 0) << again.err;
        State now = p.state();
        for (const auto& [path, bytes] : mine) {
            const std::string name = path.substr(p.root.size() + 1);
            EXPECT_TRUE(now.count(name) && now[name] == bytes) << "the user's file " << path << " was changed";
            now.erase(name);
        }
        expect_either(now, lone[0], lone[1]);
        for (const auto& [path, bytes] : mine) unlink(path.c_str());
    }
    EXPECT_GT(reused, 0);
}

// On a FUSE mount (bindfs), each program into a new output and, at once, a
// run that reads it (as the next step of a script does): the reader ends
// with status 0 and its result is the one it gives on the output once the
// file system has long forgotten the writer (a second look, two seconds
// later). A created file named by a link is another node there than the one
// the writer opened: had it written through that one, the reader would find
// its output empty.
TEST(KeepingOnFuse, ANewOutputIsReadWholeAtOnce) {
    static const Where fuse{"bindfs", testsupport::Fs::bindfs};
    const Site p{&fuse};
    WEMVA_NEED_MOUNT(*p.mount);
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"stepdir_new", {kStepdir, "grdo=new.H", "srch=u.H"}},
        {"shotrand_new", {kShotrand, "soufnc=new.H", "ngx=2", "iseed=2", "output=u.H"}},
        {"wavetomo_new", {kStepdir, "grdo=new_dvel.H", "srch=u.H"}},
    };
    for (const auto& [name, reader] : cases) {
        SCOPED_TRACE(name);
        const Row& row = row_named(name);
        p.clear();
        row.lay(p);
        const ChildResult wrote = p.run(row.run);
        ASSERT_EQ(wrote.status, 0) << wrote.err;
        // The data files (histories hold the time of their run).
        const auto data = [&p] {
            State files = p.state();
            std::erase_if(files, [](const auto& f) { return f.first.ends_with(".H"); });
            return files;
        };
        const ChildResult read = p.run(reader);
        ASSERT_EQ(read.status, 0) << read.err;
        const State at_once = data();
        sleep(2);
        ASSERT_EQ(p.run(reader).status, 0);
        EXPECT_TRUE(data() == at_once) << "unlike:" << unlike(data(), at_once);
    }
}

namespace {

// text with every path under from (the histories name their data by path)
// as the same path under to.
std::string moved(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

State moved(State state, const std::string& from, const std::string& to) {
    for (auto& [name, bytes] : state) bytes = moved(bytes, from, to);
    return state;
}

}  // namespace

// On sshfs (a link there gets another inode number), runs as users make
// them one after another, a reader at once after its writer among them:
// each ends with status 0 and the result it gives in a directory of this
// machine, nothing else left.
TEST(KeepingOnSshfs, RunsEndAsAloneLeavingNothing) {
    static const Where ssh{"sshfs", testsupport::Fs::sshfs};
    const Site p{&ssh}, here;
    WEMVA_NEED_MOUNT(*p.mount);
    struct Case {
        const char* name;
        void (*lay)(const Site&);
        std::vector<std::vector<std::string>> runs;
    };
    const Case cases[] = {
        {"stepdir cgstep twice", lay_stepdir, {kCgstep, kCgstep}},
        {"stepdir into a new srch, then its reader",
         lay_stepdir,
         {kIntoNew, {kStepdir, "grdo=new.H", "srch=u.H"}}},
        {"shotrand into a new output", lay_shotrand, {shotrand_into("new.H")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Site* s : {&p, &here}) {
            s->clear();
            c.lay(*s);
        }
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i + 1));
            const ChildResult alone = here.run(c.runs[i]);
            ASSERT_EQ(alone.status, 0) << alone.err;
            const ChildResult r = p.run(c.runs[i]);
            ASSERT_EQ(r.status, 0) << r.err;
            const State want = moved(here.state(), here.root, p.root);
            EXPECT_TRUE(p.state() == want) << "unlike:" << unlike(p.state(), want);
        }
    }
}

// Two bindfs mounts of one directory (each keeps its own locks, as two
// nodes would), the histories naming their data relative to the directory:
// stepdir cgstep through the first held at its first read of grdp's data,
// after it opened its outputs, and a reader of its srch started there
// through the second. The reader is refused, reading nothing; the writer
// ends with status 0 and a lone run's result.
namespace {

// stepdir's files laid with histories naming their data relative to their
// directory: the same through a mount and beneath it.
void lay_stepdir_relative(const Site& p) {
    p.clear();
    lay_stepdir(p);
    for (const char* name : {"go.H", "gp.H", "s.H", "g.H"})
        testsupport::write_file(p.file(name), moved(testsupport::read_file(p.file(name)), p.root + "/", ""));
}

// stepdir cgstep alone on the site so laid: the state it leaves.
State cgstep_alone(const Site& p) {
    lay_stepdir_relative(p);
    const ChildResult alone = p.run(kCgstep);
    EXPECT_EQ(alone.status, 0) << alone.err;
    return p.state();
}

// The shell command of a reader of srch s.H in the directory there (stepdir
// grdo=s.H), its outputs in the directory out, its standard error and status
// to out's files err and status.
std::string reader_in(const std::string& there, const TempDir& out) {
    using testsupport::shell_quote;
    return "cd " + shell_quote(there) + " && TMPDIR=" + shell_quote(out.path()) + " " + shell_quote(kStepdir) +
           " grdo=s.H " + shell_quote("srch=" + out.file("u.H")) + " " + shell_quote("datapath=" + out.path() + "/") +
           " 2>" + shell_quote(out.file("err")) + "; echo $? >" + shell_quote(out.file("status"));
}

const std::string kWriting = kStepdir + ": history \"s.H\" of tag grdo: another run is writing it; run this command "
                                        "again once that run has ended; it is not read\n";

}  // namespace

TEST(KeepingTwoMounts, AReaderThroughTheSecondBesideALiveWriterIsRefused) {
    static const Where twice{"bindfs_twice", testsupport::Fs::bindfs_twice, WEMVA_HOLD_AT_READ};
    const Site p{&twice};
    WEMVA_NEED_MOUNT(*p.mount);
    const TempDir at;
    const State written = cgstep_alone(p);
    ASSERT_FALSE(HasFailure());
    lay_stepdir_relative(p);
    using testsupport::shell_quote;
    const std::string there = p.mount->second() + "/run";
    const std::string reader = "cd " + shell_quote(there) + " && TMPDIR=" + shell_quote(there + "/tmp") + " " +
                               shell_quote(kStepdir) + " grdo=s.H srch=u.H " +
                               shell_quote("datapath=" + there + "/data/") + " 2>" + shell_quote(at.file("err")) +
                               "; echo $? >" + shell_quote(at.file("status"));
    const ChildResult writer = p.run(kCgstep, {{"WEMVA_HOLD_AT", p.data + "/gp.H@"}, {"WEMVA_HOLD_RUN", reader}});
    EXPECT_EQ(testsupport::read_file(at.file("status")), "23\n");
    const std::string err = testsupport::read_file(at.file("err"));
    EXPECT_TRUE(err.ends_with(kStepdir + ": history \"s.H\" of tag grdo: another run is writing it; run this "
                                         "command again once that run has ended; it is not read\n"))
        << err;
    ASSERT_EQ(writer.status, 0) << writer.err;
    EXPECT_TRUE(p.state() == written) << unlike(p.state(), written);
}

// stepdir cgstep through a bindfs mount, held at each call from its
// commit's rename on that names or removes a file, and a reader of its srch
// there on the directory beneath the mount, which locks taken through the
// mount do not reach (the reader says so): the reader is refused as by
// another run writing it, or reads the committed srch; the writer ends
// with status 0 and a lone run's result; nothing is rolled back.
TEST(KeepingTwoMounts, AReaderBeneathBesideAWriterAtItsCommit) {
    static const Where bindfs{"bindfs", testsupport::Fs::bindfs, WEMVA_HOLD_AT_READ};
    const Site p{&bindfs};
    WEMVA_NEED_MOUNT(*p.mount);
    const std::string beneath = p.mount->beneath() + "/run";
    const State written = cgstep_alone(p);
    ASSERT_FALSE(HasFailure());
    const TempDir first;
    ASSERT_EQ(std::system(reader_in(beneath, first).c_str()), 0);
    const std::string read = testsupport::read_file(first.file("u.H@"));
    const std::string below = testsupport::read_file(first.file("err"));
    EXPECT_TRUE(below.starts_with("the file system of '" + beneath + "' cannot tell runs apart by their locks (a FUSE "
                                  "mount of this host shows it, and locks taken through that mount do not reach "
                                  "it): "))
        << below;
    int held = 0;
    for (int k = 1; k < 100; ++k) {
        SCOPED_TRACE("held at call " + std::to_string(k));
        lay_stepdir_relative(p);
        const TempDir out;
        const ChildResult writer =
            p.run(kCgstep, {{"WEMVA_HOLD_AT_COMMIT", std::to_string(k)}, {"WEMVA_HOLD_RUN", reader_in(beneath, out)}});
        ASSERT_EQ(writer.status, 0) << writer.err;
        EXPECT_TRUE(p.state() == written) << unlike(p.state(), written);
        if (!std::filesystem::exists(out.file("status"))) break;
        ++held;
        const std::string status = testsupport::read_file(out.file("status"));
        const std::string err = testsupport::read_file(out.file("err"));
        if (status == "0\n") EXPECT_TRUE(testsupport::read_file(out.file("u.H@")) == read && err == below) << err;
        else EXPECT_TRUE(status == "23\n" && err.ends_with(kWriting)) << status << err;
        EXPECT_EQ(err.find("rolled back"), std::string::npos) << err;
    }
    EXPECT_GE(held, 3);
}

// A reader on an sshfs server's directory beside a writer through the mount
// (stepdir cgstep, held at its first read of grdp's data), of this host and
// of another: the first is refused as by another run writing it, the second
// as a run of the host it names; the writer ends with status 0 and a lone
// run's result.
TEST(KeepingOnSshfs, AReaderOnTheServerBesideALiveWriterIsRefused) {
    static const Where ssh{"sshfs", testsupport::Fs::sshfs, std::string(WEMVA_OTHER_HOST) + ":" + WEMVA_HOLD_AT_READ};
    const Site p{&ssh};
    WEMVA_NEED_MOUNT(*p.mount);
    const std::string beneath = p.mount->beneath() + "/run";
    const State written = cgstep_alone(p);
    ASSERT_FALSE(HasFailure());
    for (const std::string host : {"", "node7"}) {
        SCOPED_TRACE("host " + host);
        lay_stepdir_relative(p);
        const TempDir out;
        const ChildResult writer = p.run(kCgstep, {{"WEMVA_HOLD_AT", p.data + "/gp.H@"},
                                                   {"WEMVA_HOLD_RUN", reader_in(beneath, out)},
                                                   {"WEMVA_HOST_NAME", host}});
        ASSERT_EQ(writer.status, 0) << writer.err;
        EXPECT_TRUE(p.state() == written) << unlike(p.state(), written);
        EXPECT_EQ(testsupport::read_file(out.file("status")), "23\n");
        const std::string err = testsupport::read_file(out.file("err"));
        if (host.empty()) {
            EXPECT_TRUE(err.ends_with(kWriting)) << err;
            continue;
        }
        const std::string head = kStepdir + ": history \"s.H\" of tag grdo: run ";
        for (const std::string& part :
             {std::string(" of host \"node7\" (process "), "' on the file system of '" + beneath,
              std::string("', where its locks reach this host only (a run of another host writes there through an "
                          "export that takes no locks, as an sshfs server's), so whether that run still lives cannot "
                          "be told from this host and nothing of it is put right: run the same command on host "
                          "\"node7\" (it puts run ")})
            EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
        EXPECT_TRUE(err.starts_with(head) && err.ends_with("; it is not read\n") && err.find('\n') + 1 == err.size())
            << err;
    }
}

namespace {

// The file at path replaced by another with more: written beside it, then
// renamed over it.
void replaced(const std::string& path, const std::string& more) {
    testsupport::write_file(path + ".next", testsupport::read_file(path) + more);
    ASSERT_EQ(std::rename((path + ".next").c_str(), path.c_str()), 0);
}

std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

// On sshfs and bindfs, whose clients cache a file's attributes (sshfs for
// 20 s, bindfs for 1 s): stepdir cgstep's outputs replaced on the server
// (beneath bindfs) by longer files at once after a run, while the mount
// still gives their old sizes; then cgstep through the mount twice. Each
// ends with status 0, saying only that the mount's locks cannot tell runs
// apart, and leaves what the same runs leave in a directory of this
// machine.
TEST(KeepingOnFuse, OutputsReplacedBeneathWithinTheCacheTime) {
    for (const auto fs : {testsupport::Fs::sshfs, testsupport::Fs::bindfs}) {
        const Where where{"fuse", fs};
        const Site p{&where}, here;
        WEMVA_NEED_MOUNT(*p.mount);
        SCOPED_TRACE(p.mount->path());
        for (const Site* s : {&p, &here}) {
            lay_stepdir(*s);
            ASSERT_EQ(s->run(kCgstep).status, 0);
        }
        struct stat was {}, is {};
        ASSERT_EQ(stat(p.file("s.H").c_str(), &was), 0);
        for (const std::string& root : {p.mount->beneath() + "/run", here.root})
            for (const char* name : {"s.H", "go.H"}) {
                replaced(root + "/" + name, "\t\tcomment=\"replaced\"\n");
                replaced(root + "/data/" + name + "@", std::string(4, '\0'));
            }
        ASSERT_EQ(stat(p.file("s.H").c_str(), &is), 0);
        EXPECT_EQ(is.st_size, was.st_size) << "the mount's cache of attributes did not hold";
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            ASSERT_EQ(here.run(kCgstep).status, 0);
            const ChildResult r = p.run(kCgstep);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.err.starts_with("the file system of ") && lines_in(r.err) == 1) << r.err;
            const State want = moved(here.state(), here.root, p.root);
            EXPECT_TRUE(p.state() == want) << "unlike:" << unlike(p.state(), want);
        }
    }
}

// On sshfs without caches, stepdir into a new srch killed right after its
// commit (SIGKILL at the call after the rename of its journal), then
// another client's history made at new.H: the same command ends with
// status 0 and one line that names what the killed run created, set aside
// as FILE.left-by-run.N with the bytes it wrote; nothing else of it is left.
TEST(KeepingOnSshfs, ACommittedCreatorsTakenNameSetsItsFilesAside) {
    static const Where ssh{"sshfs_uncached", testsupport::Fs::sshfs_uncached};
    const Site p{&ssh}, here;
    WEMVA_NEED_MOUNT(*p.mount);
    lay_stepdir(here);
    ASSERT_EQ(here.run(kIntoNew).status, 0);
    lay_stepdir(p);
    const std::string record = p.aside.file("record");
    ASSERT_EQ(p.run(kIntoNew, {{"WEMVA_LOG_TO", record}}).status, 0);
    // The call of the commit's rename.
    long call = 0, commit = 0;
    std::istringstream lines(testsupport::read_file(record));
    for (std::string line; std::getline(lines, line);)
        if (++call; line.starts_with("rename\t") && line.ends_with(".committed")) commit = call;
    ASSERT_GT(commit, 0);
    p.clear();
    lay_stepdir(p);
    ASSERT_EQ(p.run(kIntoNew, {{"WEMVA_KILL_CALL", std::to_string(commit + 1)}}).status, 128 + SIGKILL);
    std::string killed_run;
    for (const auto& [name, bytes] : p.state())
        if (name.ends_with(".committed")) killed_run = name.substr(11, name.size() - 11 - 10);
    ASSERT_FALSE(killed_run.empty()) << "the killed run did not commit";
    testsupport::write_file(p.mount->beneath() + "/run/new.H", "another run's history\n");
    const ChildResult r = p.run(kIntoNew);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string history = p.file("new.H.left-by-run." + killed_run),
                      data = p.data + "/new.H@.left-by-run." + killed_run;
    EXPECT_TRUE(r.err.starts_with("run " + killed_run + " had finished, but '" + p.file("new.H") +
                                  "', the name of a file it created, is another file's now: what it created is set "
                                  "aside, not named: '" + data + "', '" + history +
                                  "'; rename those to keep them, or remove them\nhistory \"new.H\" of tag srch: run " +
                                  killed_run + " had finished but not cleaned up: its clean-up is completed (journal '" +
                                  p.file("before-run." + killed_run + ".committed") + "')\nthe file system of ") &&
                lines_in(r.err) == 3)
        << r.err;
    const State lone = here.state(), now = p.state();
    EXPECT_EQ(now.at("data/new.H@.left-by-run." + killed_run), lone.at("data/new.H@"));
    EXPECT_EQ(now.at("data/new.H@"), lone.at("data/new.H@"));
    std::set<std::string> names, want;
    for (const auto& f : now) names.insert(f.first);
    for (const auto& f : lone) want.insert(f.first);
    want.insert({"new.H.left-by-run." + killed_run, "data/new.H@.left-by-run." + killed_run});
    EXPECT_EQ(names, want);
}

// Two bindfs mounts of one directory: stepdir into a new srch (shotrand
// into a new output) through the first; its output looked at through the
// second, removed through the first, and the same command at once through
// the second, whose cache of names still shows the output: it ends with
// status 0 and a lone run's data.
TEST(KeepingTwoMounts, AnOutputRemovedThroughOneIsMadeAtOnceThroughTheOther) {
    static const Where twice{"bindfs_twice", testsupport::Fs::bindfs_twice};
    const Site p{&twice};
    WEMVA_NEED_MOUNT(*p.mount);
    const std::vector<std::pair<void (*)(const Site&), std::vector<std::string>>> cases = {
        {lay_stepdir, kIntoNew}, {lay_shotrand, shotrand_into("new.H")}};
    for (const auto& [lay, words] : cases) {
        SCOPED_TRACE(words[0]);
        const Site here;
        lay(here);
        ASSERT_EQ(here.run(words).status, 0);
        p.clear();
        lay(p);
        ASSERT_EQ(p.run(words).status, 0);
        const std::string there = p.mount->second() + "/run";
        testsupport::ChildOptions opt = p.options();
        opt.cwd = there;
        opt.env["TMPDIR"] = there + "/tmp";
        std::vector<std::string> argv = words;
        argv[0] = argv[0].substr(argv[0].rfind('/') + 1);
        argv.push_back("datapath=" + there + "/data/");
        struct stat st {};
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            ASSERT_EQ(stat((there + "/new.H").c_str(), &st), 0);
            ASSERT_EQ(stat((there + "/data/new.H@").c_str(), &st), 0);
            ASSERT_EQ(unlink(p.file("new.H").c_str()), 0);
            ASSERT_EQ(unlink((p.data + "/new.H@").c_str()), 0);
            EXPECT_EQ(stat((there + "/new.H").c_str(), &st), 0) << "the second mount's cache of names did not hold";
            const ChildResult r = testsupport::run_program(words[0], argv, opt);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(p.state().at("data/new.H@"), here.state().at("data/new.H@"));
        }
    }
}

namespace {

const Where kBtrfs{"btrfs_subvol", testsupport::Fs::btrfs_subvol};

// Every journal in the site's directories made one of an earlier version,
// which notes no run (its first line without host, boot, pid namespace,
// pid and start time): how many there were.
long without_runs(const Site& p) {
    long made = 0;
    for (const auto& dir : {p.root, p.data})
        for (const auto& f : std::filesystem::directory_iterator(dir)) {
            const std::string text = testsupport::read_file(f.path().string());
            if (!f.path().string().ends_with(".journal") || !text.starts_with("wemva run journal 1\t")) continue;
            const std::size_t end = text.find('\n');
            std::string first = "wemva run journal 1";
            for (std::size_t at = first.size(); at < end;) {
                const std::size_t next = std::min(text.find('\t', at + 1), end);
                const std::string field = text.substr(at, next - at);
                if (!(field.starts_with("\thost=") || field.starts_with("\tboot=") ||
                      field.starts_with("\tpidns=") || field.starts_with("\tpid=") || field.starts_with("\tstart=")))
                    first += field;
                at = next;
            }
            testsupport::write_file(f.path().string(), first + text.substr(end));
            ++made;
        }
    return made;
}

}  // namespace

// On a btrfs subvolume (stat gives it a device that is not its mount's),
// whose locks reach every run of the machine as a local disk's do: each
// row's run ends with status 0 and says what it says in a directory of this
// machine (nothing of its locks).
TEST(KeepingOnBtrfs, RunsSayWhatTheySayOnALocalDisk) {
    const Site p{&kBtrfs}, here;
    WEMVA_NEED_MOUNT(*p.mount);
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        for (const Site* s : {&p, &here}) {
            s->clear();
            row.lay(*s);
        }
        const ChildResult alone = here.run(row.run), r = p.run(row.run);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, moved(alone.err, here.root, p.root));
    }
}

// On a btrfs subvolume, stepdir cgstep killed at each call, its journal then
// made one of an earlier version that notes no run: the lock tells that run
// dead, and the same command puts it right, status 0 and a lone run's result.
TEST(KeepingOnBtrfs, AJournalWithoutItsRunIsPutRightByItsLock) {
    const Site p{&kBtrfs};
    WEMVA_NEED_MOUNT(*p.mount);
    const Row& row = row_named("stepdir_existing");
    const auto lay = [&] {
        p.clear();
        row.lay(p);
    };
    const std::vector<State> lone = lone_states(p, row, lay);
    long made = 0;
    testsupport::KilledAtEachCall k{lay, [&](const Env& env) { return p.run(row.run, env); },
                                    [&] { return p.state(); }};
    k.again = [&] {
        made += without_runs(p);
        return p.run(row.run);
    };
    testsupport::kill_at_each_call(k, p.file("calls"),
                                   [&](long, const State& now) { expect_either(now, lone[0], lone[1]); });
    EXPECT_GT(made, 0);
}

namespace {

// The places whose locks tell nothing: failing with each error.
const Where kLocksFail[] = {
    {"enolck", {}, WEMVA_FAIL_LOCKS, {{"WEMVA_LOCKS_FAIL_WITH", "ENOLCK"}}},
    {"enosys", {}, WEMVA_FAIL_LOCKS, {{"WEMVA_LOCKS_FAIL_WITH", "ENOSYS"}}},
    {"einval", {}, WEMVA_FAIL_LOCKS, {{"WEMVA_LOCKS_FAIL_WITH", "EINVAL"}}},
    {"nodelocal", {}, WEMVA_NODE_LOCAL_LOCKS, {}, true},
};

class KeepingLocksFail : public ::testing::TestWithParam<int> {
protected:
    const Where& where = kLocksFail[GetParam()];
};

std::string locks_name(const ::testing::TestParamInfo<int>& info) { return kLocksFail[info.param].name; }

}  // namespace

// Where locks fail, stepdir cgstep held at its first read of grdp's data,
// after it opened its outputs (hold_at_read), and a reader of its srch
// started there: the reader is refused in one line, reading nothing; the
// writer ends with status 0 and a lone run's result.
TEST_P(KeepingLocksFail, AReaderBesideALiveWriterIsRefusedAndTheWriterEndsWell) {
    Where held = where;
    held.modules = std::string(WEMVA_HOLD_AT_READ) + ":" + held.modules;
    const Site p{&held};
    const TempDir at;
    lay_stepdir(p);
    const ChildResult alone = p.run(kCgstep);
    ASSERT_EQ(alone.status, 0) << alone.err;
    const State written = p.state();
    p.clear();
    lay_stepdir(p);
    const std::string reader = "LD_PRELOAD=" + testsupport::shell_quote(where.modules) + " " +
                               testsupport::shell_quote(kStepdir) + " grdo=s.H srch=u.H " +
                               testsupport::shell_quote("datapath=" + p.data + "/") + " 2>" +
                               testsupport::shell_quote(at.file("err")) + "; echo $? >" +
                               testsupport::shell_quote(at.file("status"));
    const ChildResult writer = p.run(kCgstep, {{"WEMVA_HOLD_AT", p.data + "/gp.H@"}, {"WEMVA_HOLD_RUN", reader}});
    EXPECT_EQ(testsupport::read_file(at.file("status")), "23\n");
    // After the line that says once that locks cannot tell runs apart here.
    const std::string err = testsupport::read_file(at.file("err"));
    const std::string refused = kStepdir + ": history \"s.H\" of tag grdo: another run is writing it; run this command again once that run has ended; it is not read\n";
    EXPECT_TRUE(err.starts_with("the file system of ") && err.ends_with(refused) &&
                std::count(err.begin(), err.end(), '\n') == 2)
        << err;
    ASSERT_EQ(writer.status, 0) << writer.err;
    EXPECT_TRUE(p.state() == written) << unlike(p.state(), written);
}

// Where locks fail or hold on one node only, stepdir cgstep killed halfway
// on another host (other_host): its journal cannot be told live or dead
// from here. The same command is refused (status 23) in one line that
// names that host, and nothing of the killed run is put right.
TEST_P(KeepingLocksFail, AJournalOfAnotherHostIsRefusedNamingTheHost) {
    Where elsewhere = where;
    elsewhere.modules = std::string(WEMVA_OTHER_HOST) + ":" + elsewhere.modules;
    const Site p{&elsewhere};
    const auto lay = [&] {
        p.clear();
        lay_stepdir(p);
    };
    testsupport::KilledAtEachCall k{lay, [&](const Env& env) { return p.run(kCgstep, env); },
                                    [&] { return p.state(); }};
    const long calls = testsupport::calls_of_a_run(k, p.file("calls"));
    ASSERT_FALSE(HasFailure());
    lay();
    const std::string host = "node17.cluster.example";
    const ChildResult killed = k.run({{"WEMVA_KILL_CALL", std::to_string(calls / 2)}, {"WEMVA_HOST_NAME", host}});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const State left = p.state();
    const ChildResult again = p.run(kCgstep);
    EXPECT_EQ(again.status, 23);
    EXPECT_NE(again.err.find(host), std::string::npos) << again.err;
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;
    EXPECT_TRUE(p.state() == left) << unlike(p.state(), left);
}

INSTANTIATE_TEST_SUITE_P(, KeepingLocksFail, ::testing::Range(0, 4), locks_name);

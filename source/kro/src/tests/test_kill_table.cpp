// The keeping of every program as one table: each run killed by SIGKILL at
// every call that changes a file (the preloaded module kill_at_call), over an
// existing output, into a new output, and with its output then read as the
// input of another run. The same command again, or that reader, ends with
// status 0 and a lone run's result: the whole state of the histories' and
// the data's directories is that of runs that were never killed, nothing of
// either run left. Shards of the kill points run as separate tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <csignal>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "crash_states.h"
#include "xdr_floats.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::TempDir;

namespace {

using Env = std::map<std::string, std::string>;
using State = std::map<std::string, std::string>;

// Histories in d, data in d/data (the data path), TMPDIR d/tmp.
struct Place {
    TempDir d;
    std::string data = d.file("data"), tmp = d.file("tmp");

    Place() {
        mkdir(data.c_str(), 0755);
        mkdir(tmp.c_str(), 0755);
    }

    // Every file of the three places removed (what killed runs left too).
    void clear() const {
        for (const auto& dir : {d.path(), data, tmp})
            for (const auto& f : std::filesystem::directory_iterator(dir))
                if (!f.is_directory()) std::filesystem::remove(f.path());
    }

    // A data set: history name.H here with axes, its data in the data path.
    void put(const std::string& name, const std::string& axes, const std::vector<float>& values,
             int esize = 4) const {
        const std::string at = data + "/" + name + ".H@";
        testsupport::write_file(at, testsupport::be_floats(values));
        testsupport::write_file(d.file(name + ".H"), axes + "\t\tesize=" + std::to_string(esize) + "\n\t\tin=\"" +
                                                         at + "\"\n\t\tdata_format=\"xdr_float\"\n");
    }

    // words[0] is the program's path; kill_at_call preloaded, env added.
    ChildResult run(std::vector<std::string> words, const Env& env = {}) const {
        ChildOptions opt;
        opt.cwd = d.path();
        opt.unset_env = {"DATAPATH"};
        opt.env = env;
        opt.env["TMPDIR"] = tmp;
        opt.env["OMP_NUM_THREADS"] = "1";
        testsupport::preload(opt.env, WEMVA_KILL_AT_CALL);
        words.push_back("datapath=" + data + "/");
        const std::string path = words[0];
        words[0] = path.substr(path.rfind('/') + 1);
        return run_program(path, words, opt);
    }

    State state() const { return testsupport::undated_files_in({{d.path(), ""}, {data, "data/"}, {tmp, "tmp/"}}); }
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
void lay_stepdir(const Place& p) {
    for (const auto& [name, seed] : {std::pair{"go", 1u}, {"gp", 2u}, {"s", 3u}, {"g", 4u}})
        p.put(name, axes({2, 2, 2}), values(8, seed));
}
const std::vector<std::string> kCgstep = {kStepdir, "method=cgstep", "grdo=go.H", "grdp=gp.H", "srch=s.H"};

// shotrand: a spectrum of two frequencies; an earlier output o.H.
void lay_shotrand(const Place& p) {
    p.put("spec", "\t\tn1=2\n\t\td1=0.5\n\t\to1=2.5\n", values(4, 5), 8);
    p.put("o", "\t\tn1=3\n\t\td1=0.5\n\t\to1=1\n", values(6, 6), 8);
}
std::vector<std::string> shotrand_into(const std::string& output) {
    return {kShotrand, "soufnc=spec.H", "ngx=2", "nsx=2", "iseed=1", "output=" + output};
}

// wavetomo: a velocity of 8 x 4 x 3, receivers 4 x 2, two frequencies, one
// shot; an image perturbation without offsets; earlier outputs dvel, srIl.
void lay_wavetomo(const Place& p) {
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
    void (*lay)(const Place&);
    std::vector<std::string> run;
    std::vector<std::string> reader = {};
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"stepdir_existing", lay_stepdir, kCgstep},
        {"stepdir_new", lay_stepdir, {kStepdir, "grdo=g.H", "srch=new.H"}},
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
std::vector<State> lone_states(const Place& p, const Row& row, const std::function<void()>& lay) {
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

// A row of the table and a shard of what it tries, with the states of lone
// runs that each try must end in.
class RowShard : public ::testing::TestWithParam<std::tuple<int, long>> {
protected:
    const Row& row = rows()[static_cast<std::size_t>(std::get<0>(GetParam()))];
    const long shard = std::get<1>(GetParam());
    const Place p;
    std::vector<State> lone;

    void lay() const {
        p.clear();
        row.lay(p);
    }

    void SetUp() override {
        lone = lone_states(p, row, [this] { lay(); });
        ASSERT_FALSE(HasFailure());
    }

    void expect_lone(const State& now) const {
        EXPECT_TRUE(now == lone[0] || now == lone[1]) << "unlike either: " << unlike(now, lone[0]) << "; "
                                                      << unlike(now, lone[1]);
    }
};

std::string row_shard_name(const ::testing::TestParamInfo<std::tuple<int, long>>& info) {
    return std::string(rows()[static_cast<std::size_t>(std::get<0>(info.param))].name) + "_" +
           std::to_string(std::get<1>(info.param));
}

class KeepingKills : public RowShard {};
class KeepingCrashes : public RowShard {};

}  // namespace

// The row's run killed at each call of its shard, then the same command (an
// output) or the reader (an input): status 0 and the state of lone runs.
// Over an output, the state of one run or, where the killed run committed,
// of two; read as an input, the reader's result on the output as it was or
// as the killed run wrote it.
TEST_P(KeepingKills, AtEveryCallThenTheSameCommand) {
    testsupport::KilledAtEachCall k{[this] { lay(); }, [this](const Env& env) { return p.run(row.run, env); },
                                    [this] { return p.state(); }};
    if (!row.reader.empty()) k.again = [this] { return p.run(row.reader); };
    testsupport::kill_at_each_call(
        k, p.d.file("calls"), [this](long, const State& now) { expect_lone(now); }, {shard, kShards});
}

INSTANTIATE_TEST_SUITE_P(, KeepingKills,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(rows().size())),
                                            ::testing::Range(0L, kShards)),
                         row_shard_name);

// The row's run crashed (a power cut) before each of its syncs and at its
// end: the run killed there, its files then taken back to what the disk
// holds by the record of its calls (crash_states: names as their directories
// were last synced, bytes as their files were, and each later name change
// alone and all of them). The same command ends with status 0 and the state
// of one run, or of two where the crashed run had committed. A partial copy
// of any size never stops it.
TEST_P(KeepingCrashes, AtEverySyncThenTheSameCommand) {
    const TempDir rec;
    const std::string record = rec.file("record"), snap = rec.file("snap"), spare = p.d.file("spare");
    // The run, killed before sync (none: to its end), recorded; the states
    // a crash then leaves.
    const auto crashed = [&](long sync) {
        lay();
        std::filesystem::remove_all(snap);
        std::filesystem::remove(record);
        mkdir(snap.c_str(), 0755);
        const auto before = testsupport::files_under(p.d.path());
        Env env = {{"WEMVA_LOG_TO", record}, {"WEMVA_SNAPSHOT_TO", snap}};
        if (sync > 0) env["WEMVA_KILL_SYNC"] = std::to_string(sync);
        const ChildResult r = p.run(row.run, env);
        EXPECT_EQ(r.status, sync > 0 ? 128 + SIGKILL : 0) << r.err;
        // Killed before the sync its record ends with.
        std::string calls = testsupport::read_file(record);
        if (sync > 0) calls.erase(calls.rfind('\n', calls.size() - 2) + 1);
        return testsupport::crash_states(before, calls, p.d.path());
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

// Two users of one group directory (2775, not sticky): A's shotrand run over
// its own output killed at every call that changes a file, then B's run
// reading that output. B never ends well over bytes A did not commit: where
// A's run is left uncommitted, B is refused in one line that names the file,
// the run and its owner and tells the owner to run the same command again,
// which then puts A's run right.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "seeded_values.h"
#include "xdr_floats.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::TempDir;

namespace {

const std::string kShotrand = std::string(WEMVA_BINARY_DIR) + "/source/utils/src/shotrand";
constexpr char kGroup[] = "wemvagrp", kUserA[] = "wemvaa", kUserB[] = "wemvab";

using State = std::map<std::string, std::string>;

// The group and its two users, made where absent: "" or why not.
std::string two_users() {
    const auto run = [](std::vector<std::string> words) {
        const std::string path = words[0];
        return testsupport::run_program(path, words).status == 0;
    };
    if (!getgrnam(kGroup) && !run({"/usr/sbin/groupadd", "--system", kGroup})) return "groupadd failed";
    for (const char* user : {kUserA, kUserB})
        if (!getpwnam(user) && !run({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                     "/usr/sbin/nologin", "--groups", kGroup, user}))
            return std::string("useradd ") + user + " failed";
    return "";
}

struct GroupDir {
    TempDir t;
    std::string dir = std::filesystem::canonical(t.path()).string() + "/group";
    TempDir counted;

    GroupDir() {
        chmod(t.path().c_str(), 0755);
        chmod(counted.path().c_str(), 0777);
        mkdir(dir.c_str(), 0755);
        if (chown(dir.c_str(), 0, getgrnam(kGroup)->gr_gid) != 0 || chmod(dir.c_str(), 02775) != 0)
            ADD_FAILURE() << "cannot make the group directory";
    }

    // A's spectrum and its earlier output a_o.H, nothing else.
    void lay() const {
        for (const auto& f : std::filesystem::directory_iterator(dir)) std::filesystem::remove(f.path());
        const passwd* a = getpwnam(kUserA);
        for (const auto& [name, axis, n, seed] : {std::tuple{"spec", "\t\tn1=2\n\t\td1=0.5\n\t\to1=2.5\n", 4, 5u},
                                                  {"a_o", "\t\tn1=3\n\t\td1=0.5\n\t\to1=1\n", 6, 6u}}) {
            const std::string h = dir + "/" + name + ".H", at = h + "@";
            const auto samples = testsupport::seeded_values(static_cast<std::size_t>(n), seed);
            testsupport::write_file(at, testsupport::be_floats(samples));
            testsupport::write_file(h, std::string(axis) + "\t\tesize=8\n\t\tin=\"" + at +
                                           "\"\n\t\tdata_format=\"xdr_float\"\n");
            for (const std::string& f : {h, at})
                if (chown(f.c_str(), a->pw_uid, getgrnam(kGroup)->gr_gid) != 0) ADD_FAILURE() << "chown " << f;
        }
    }

    // shotrand as user with words, kill_at_call preloaded and env added.
    ChildResult run(const char* user, const std::vector<std::string>& words,
                    const std::map<std::string, std::string>& env = {}) const {
        ChildOptions opt;
        opt.cwd = dir;
        opt.unset_env = {"DATAPATH"};
        opt.env = env;
        if (!env.empty()) testsupport::preload(opt.env, WEMVA_KILL_AT_CALL);
        std::vector<std::string> argv = {"setpriv", std::string("--reuid=") + user, std::string("--regid=") + kGroup,
                                         "--init-groups", kShotrand};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.push_back("datapath=" + dir + "/");
        return testsupport::run_program("/usr/bin/setpriv", argv, opt);
    }
    ChildResult a(const std::map<std::string, std::string>& env = {}) const {
        return run(kUserA, {"soufnc=spec.H", "ngx=2", "nsx=2", "iseed=1", "output=a_o.H"}, env);
    }
    ChildResult b() const { return run(kUserB, {"soufnc=a_o.H", "ngx=2", "iseed=2", "output=b_v.H"}); }

    // The files of the directory, the dates of the histories left out; B's
    // output taken out into b when given.
    State state(State* b = nullptr) const {
        State s = testsupport::undated_files_in({{dir, ""}});
        for (const char* name : {"b_v.H", "b_v.H@"}) {
            if (b && s.count(name)) (*b)[name] = s[name];
            s.erase(name);
        }
        return s;
    }
};

bool left_uncommitted(const State& s) {
    return std::any_of(s.begin(), s.end(), [](const auto& f) {
        return f.first.starts_with("before-run.") && f.first.ends_with(".journal");
    });
}

}  // namespace

TEST(KeepingTwoUsers, AReaderNeverEndsWellOverAnotherUsersUncommittedRun) {
    if (geteuid() != 0) {
        const char* require = std::getenv("WEMVA_REQUIRE_PLACES");
        if (require && std::string(require) == "1") FAIL() << "needs root to make two users (WEMVA_REQUIRE_PLACES=1)";
        GTEST_SKIP() << "needs root to make two users";
    }
    const std::string why = two_users();
    ASSERT_EQ(why, "");
    const GroupDir g;
    // Lone runs: A once and twice; B on A's output as laid and as A wrote it.
    g.lay();
    const State laid = g.state();
    State b_old, b_written;
    ASSERT_EQ(g.b().status, 0);
    g.state(&b_old);
    g.lay();
    ASSERT_EQ(g.a({{"WEMVA_CALLS_TO", g.counted.file("calls")}}).status, 0);
    const long calls = std::stol(testsupport::read_file(g.counted.file("calls")));
    const State once = g.state();
    ASSERT_EQ(g.b().status, 0);
    g.state(&b_written);
    std::filesystem::remove(g.dir + "/b_v.H");
    std::filesystem::remove(g.dir + "/b_v.H@");
    ASSERT_EQ(g.a().status, 0);
    const State twice = g.state();
    ASSERT_GT(calls, 10);
    for (long k = 1; k <= calls; ++k) {
        SCOPED_TRACE("A killed at call " + std::to_string(k) + " of " + std::to_string(calls));
        g.lay();
        ASSERT_EQ(g.a({{"WEMVA_KILL_CALL", std::to_string(k)}}).status, 128 + SIGKILL);
        const State killed = g.state();
        const bool uncommitted = left_uncommitted(killed);
        const ChildResult r = g.b();
        EXPECT_EQ(r.err.find("missing history value"), std::string::npos) << r.err;
        State b;
        g.state(&b);
        if (r.status == 0) {
            EXPECT_TRUE(b == b_old || b == b_written) << r.err;
            // Over an uncommitted run only where it changed nothing yet.
            const bool changed = std::any_of(laid.begin(), laid.end(), [&](const auto& f) {
                return !killed.count(f.first) || killed.at(f.first) != f.second;
            });
            EXPECT_FALSE(uncommitted && changed) << "B ended well over A's uncommitted bytes: " << r.err;
        } else {
            EXPECT_EQ(r.status, 23) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            for (const char* word : {"a_o.H", kUserA, "same command"})
                EXPECT_NE(r.err.find(word), std::string::npos) << word << " unsaid: " << r.err;
        }
        const ChildResult again = g.a();
        ASSERT_EQ(again.status, 0) << again.err;
        const State now = g.state();
        EXPECT_TRUE(now == once || now == twice) << again.err;
    }
}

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
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "keep_2_file_id.h"
#include "keep_3_journal_format.h"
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
    // Made by another test meanwhile, it stands.
    if (!getgrnam(kGroup) && !run({"/usr/sbin/groupadd", "--system", kGroup}) && !getgrnam(kGroup))
        return "groupadd failed";
    for (const char* user : {kUserA, kUserB})
        if (!getpwnam(user) &&
            !run({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "--groups",
                  kGroup, user}) &&
            !getpwnam(user))
            return std::string("useradd ") + user + " failed";
    return "";
}

// A group directory (mode given) and, within it, A's data path (the group
// directory itself, or a directory of A's: use_data_of_a).
struct GroupDir {
    TempDir t;
    std::string dir = std::filesystem::canonical(t.path()).string() + "/group";
    std::string data = dir;
    TempDir counted;

    explicit GroupDir(mode_t mode = 02775) {
        chmod(t.path().c_str(), 0755);
        chmod(counted.path().c_str(), 0777);
        mkdir(dir.c_str(), 0755);
        if (chown(dir.c_str(), 0, getgrnam(kGroup)->gr_gid) != 0 || chmod(dir.c_str(), mode) != 0)
            ADD_FAILURE() << "cannot make the group directory";
    }

    void use_data_of_a() {
        data = dir + "/data";
        mkdir(data.c_str(), 0755);
        if (chown(data.c_str(), getpwnam(kUserA)->pw_uid, getgrnam(kGroup)->gr_gid) != 0)
            ADD_FAILURE() << "cannot give A its data directory";
    }

    // A's spectrum and its earlier output a_o.H, nothing else.
    void lay() const {
        for (const std::string& in : {dir, data})
            for (const auto& f : std::filesystem::directory_iterator(in))
                if (!f.is_directory()) std::filesystem::remove(f.path());
        const passwd* a = getpwnam(kUserA);
        for (const auto& [name, axis, n, seed] : {std::tuple{"spec", "\t\tn1=2\n\t\td1=0.5\n\t\to1=2.5\n", 4, 5u},
                                                  {"a_o", "\t\tn1=3\n\t\td1=0.5\n\t\to1=1\n", 6, 6u}}) {
            const std::string h = dir + "/" + name + ".H", at = data + "/" + name + ".H@";
            const auto samples = testsupport::seeded_values(static_cast<std::size_t>(n), seed);
            testsupport::write_file(at, testsupport::be_floats(samples));
            testsupport::write_file(h, std::string(axis) + "\t\tesize=8\n\t\tin=\"" + at +
                                           "\"\n\t\tdata_format=\"xdr_float\"\n");
            for (const std::string& f : {h, at})
                if (chown(f.c_str(), a->pw_uid, getgrnam(kGroup)->gr_gid) != 0) ADD_FAILURE() << "chown " << f;
        }
    }

    // shotrand as user with words, kill_at_call preloaded and env added; A's
    // data in A's data path, B's in the group directory.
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
        argv.push_back("datapath=" + (user == std::string(kUserA) ? data : dir) + "/");
        return testsupport::run_program("/usr/bin/setpriv", argv, opt);
    }
    ChildResult a(const std::map<std::string, std::string>& env = {}) const {
        return run(kUserA, {"soufnc=spec.H", "ngx=2", "nsx=2", "iseed=1", "output=a_o.H"}, env);
    }
    ChildResult b() const { return run(kUserB, {"soufnc=a_o.H", "ngx=2", "iseed=2", "output=b_v.H"}); }

    // The files of the directory, the dates of the histories left out; B's
    // output taken out into b when given.
    State state(State* b = nullptr) const {
        State s = data == dir ? testsupport::undated_files_in({{dir, ""}})
                              : testsupport::undated_files_in({{dir, ""}, {data, "data/"}});
        for (const char* name : {"b_v.H", "b_v.H@"}) {
            if (b && s.count(name)) (*b)[name] = s[name];
            s.erase(name);
        }
        return s;
    }
};

// The test needs root; where it is not, skipped, or failed where
// WEMVA_REQUIRE_PLACES=1 asks for every test.
#define WEMVA_NEED_TWO_USERS()                                                                               \
    do {                                                                                                     \
        if (geteuid() != 0) {                                                                                \
            const char* require = std::getenv("WEMVA_REQUIRE_PLACES");                                       \
            if (require && std::string(require) == "1")                                                      \
                FAIL() << "needs root to make two users (WEMVA_REQUIRE_PLACES=1)";                           \
            GTEST_SKIP() << "needs root to make two users";                                                  \
        }                                                                                                    \
        ASSERT_EQ(two_users(), "");                                                                          \
    } while (false)

bool left_uncommitted(const State& s) {
    return std::any_of(s.begin(), s.end(), [](const auto& f) {
        return f.first.starts_with("before-run.") && f.first.ends_with(".journal");
    });
}

}  // namespace

TEST(KeepingTwoUsers, AReaderNeverEndsWellOverAnotherUsersUncommittedRun) {
    WEMVA_NEED_TWO_USERS();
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

namespace {

// The files of the directory with their owners.
using Owned = std::map<std::string, std::pair<std::string, uid_t>>;

Owned owned(const GroupDir& g) {
    Owned files;
    for (const auto& [name, bytes] : g.state()) {
        struct stat st {};
        lstat((g.dir + "/" + name).c_str(), &st);
        files[name] = {bytes, st.st_uid};
    }
    return files;
}

const std::vector<std::string> kWrites = {"soufnc=spec.H", "ngx=2", "nsx=2", "iseed=1", "output=a_o.H"};
const std::vector<std::string> kReads = {"soufnc=a_o.H", "ngx=2", "iseed=2", "output=a_r.H"};
constexpr char kPlanted[] = "4242";

// What B puts beside A's a_o.H in the group directory g.
struct Planter {
    const GroupDir& g;
    std::string file = g.dir + "/a_o.H", data = g.dir + "/a_o.H@";

    void as_b(const std::string& path, const std::string& bytes, mode_t mode = 0644) const {
        testsupport::write_file(path, bytes);
        if (chown(path.c_str(), getpwnam(kUserB)->pw_uid, getgrnam(kGroup)->gr_gid) != 0 ||
            chmod(path.c_str(), mode) != 0)
            ADD_FAILURE() << "cannot plant " << path;
    }

    // A journal of B's run in dir that keeps A's history (its copy beside
    // it), created it and its data (entries matching A's files) and links
    // to A's data file: every entry B's run could not have made.
    std::string journal_in(const std::string& dir) const {
        using vakjournal::Entry;
        std::string text = vakjournal::header_line({});
        for (const std::string& path : {file, data}) {
            const int fd = open(path.c_str(), O_RDONLY);
            struct stat st {};
            vakfileid::Identity id;
            if (fd < 0 || fstat(fd, &st) != 0 || !vakfileid::read(fd, id)) ADD_FAILURE() << "cannot read " << path;
            if (fd >= 0) close(fd);
            if (path == file)
                for (const Entry& e : {Entry::kept(path, st), Entry::copy_made(path, id)})
                    text += vakjournal::line_of(e, dir);
            for (const Entry& e : {Entry::to_create(path), Entry::made(path, st.st_dev, id), Entry::linked(path)})
                text += vakjournal::line_of(e, dir);
        }
        return text;
    }
    void copy() const { as_b(vakjournal::copy_of(file, kPlanted), "planted"); }
};

struct Plant {
    const char* kind;
    std::function<void(const Planter&)> put;
    bool removed = false;  // a copy's name on A's own file's inode: A's runs remove it
};

const std::vector<Plant>& plants() {
    static const std::vector<Plant> all = {
        {"a journal naming A's files, a copy beside",
         [](const Planter& p) {
             p.as_b(vakjournal::journal_of(p.g.dir, kPlanted), p.journal_in(p.g.dir));
             p.copy();
         }},
        {"that journal alone, committed",
         [](const Planter& p) {
             p.as_b(vakjournal::committed_of(vakjournal::journal_of(p.g.dir, kPlanted)), p.journal_in(p.g.dir));
         }},
        {"that journal committed, a copy beside",
         [](const Planter& p) {
             p.as_b(vakjournal::committed_of(vakjournal::journal_of(p.g.dir, kPlanted)), p.journal_in(p.g.dir));
             p.copy();
         }},
        {"an earlier version's mark of a created file",
         [](const Planter& p) { p.as_b(p.file + ".created-by-run." + kPlanted, ""); }},
        {"that journal unreadable, a copy beside",
         [](const Planter& p) {
             p.as_b(vakjournal::journal_of(p.g.dir, kPlanted), p.journal_in(p.g.dir), 0600);
             p.copy();
         }},
        {"a copy alone", [](const Planter& p) { p.copy(); }},
        {"a copy of the data", [](const Planter& p) { p.as_b(vakjournal::copy_of(p.data, kPlanted), "planted"); }},
        {"a partial copy", [](const Planter& p) { p.as_b(vakjournal::partial_of(p.file, kPlanted), "planted"); }},
        {"a new file", [](const Planter& p) { p.as_b(vakjournal::new_file_of(p.file, kPlanted), "", 0); }},
        {"a journal in the making",
         [](const Planter& p) { p.as_b(p.g.dir + "/" + vakjournal::making_name(kPlanted), "", 0600); }},
        {"a link to that journal elsewhere, a copy of the data beside",
         [](const Planter& p) {
             const std::string elsewhere = p.g.t.path() + "/b";
             mkdir(elsewhere.c_str(), 0755);
             if (chown(elsewhere.c_str(), getpwnam(kUserB)->pw_uid, getgrnam(kGroup)->gr_gid) != 0)
                 ADD_FAILURE() << "chown " << elsewhere;
             const std::string journal = vakjournal::journal_of(elsewhere, kPlanted);
             p.as_b(journal, p.journal_in(elsewhere));
             p.as_b(p.g.dir + "/" + vakjournal::link_name(kPlanted), journal + "\n");
             p.as_b(vakjournal::copy_of(p.data, kPlanted), "planted");
         }},
        {"A's history linked as its copy",
         [](const Planter& p) {
             if (link(p.file.c_str(), vakjournal::copy_of(p.file, kPlanted).c_str()) != 0) ADD_FAILURE() << "link";
         },
         true},
    };
    return all;
}

}  // namespace

// B's leftovers of every kind beside A's own output, in a group directory
// and in a sticky one: A's writer and reader end well with a lone run's
// result, leaving B's things as they are (but where B named A's own file's
// inode as its copy: that name goes, said in one line); B's runs of the
// same commands leave A's files, their bytes and owner, as they were.
TEST(KeepingTwoUsers, AnotherUsersLeftoversNeverBlockNorChangeYourFiles) {
    WEMVA_NEED_TWO_USERS();
    for (const mode_t mode : {02775, 03775}) {
        const GroupDir g(mode);
        const std::string dir_mode = mode == 02775 ? "2775" : "3775";
        g.lay();
        const Owned laid = owned(g);
        ASSERT_EQ(g.run(kUserA, kWrites).status, 0);
        const Owned written = owned(g);
        g.lay();
        ASSERT_EQ(g.run(kUserA, kReads).status, 0);
        const Owned read = owned(g);
        for (const Plant& p : plants()) {
            SCOPED_TRACE(p.kind + (" in a " + dir_mode + " directory"));
            for (const bool writes : {true, false}) {
                g.lay();
                p.put(Planter{g});
                const Owned planted = owned(g);
                const ChildResult r = g.run(kUserA, writes ? kWrites : kReads);
                EXPECT_EQ(r.status, 0) << r.err;
                if (p.removed) {
                    const std::string line = std::string("history \"a_o.H\" of tag ") + (writes ? "output" : "soufnc") +
                                             ": '" + vakjournal::copy_of(g.dir + "/a_o.H", kPlanted) +
                                             "' names the file itself, not a copy of it: that name is removed";
                    EXPECT_TRUE(testsupport::has_line(r.err, line)) << r.err;
                }
                Owned expected = writes ? written : read;
                for (const auto& [name, file] : planted)
                    if (!laid.count(name) && !p.removed) expected[name] = file;
                EXPECT_EQ(owned(g), expected) << (writes ? "A's writer" : "A's reader") << ": " << r.err;
            }
            g.lay();
            p.put(Planter{g});
            const Owned planted = owned(g);
            for (const auto& words : {kWrites, kReads}) {
                const ChildResult r = g.run(kUserB, words);
                const Owned now = owned(g);
                for (const auto& [name, file] : laid)
                    EXPECT_TRUE(now.count(name) && now.at(name) == planted.at(name))
                        << name << " changed by B's " << words.back() << ": " << r.err;
            }
        }
    }
}

// What B is told A does about A's leftover beside A's output works once A
// does it, in a group directory and in a sticky one: B's reader is refused
// in one line naming it, A does it (runs the same command, which removes a
// copy's name on A's own history; or, for A's copy left without a journal,
// which A's own run too refuses, removes the copy) and B's reader then ends
// well.
TEST(KeepingTwoUsers, WhatAnotherUserIsToldToDoWorks) {
    WEMVA_NEED_TWO_USERS();
    for (const mode_t mode : {02775, 03775})
        for (const bool linked : {true, false}) {
            SCOPED_TRACE(std::string(linked ? "A's history linked as its copy" : "A's copy without a journal") +
                         (mode == 02775 ? " in a 2775 directory" : " in a 3775 directory"));
            const GroupDir g(mode);
            g.lay();
            const std::string history = g.dir + "/a_o.H", copy = vakjournal::copy_of(history, kPlanted);
            if (linked) {
                ASSERT_EQ(link(history.c_str(), copy.c_str()), 0);
            } else {
                testsupport::write_file(copy, "planted");
                ASSERT_EQ(chown(copy.c_str(), getpwnam(kUserA)->pw_uid, getgrnam(kGroup)->gr_gid), 0);
            }
            const std::string head = kShotrand + ": history \"a_o.H\" of tag soufnc: run " + kPlanted +
                                     " of user " + kUserA;
            const std::string left = "(it left '" + copy + "' without a journal that tells whether it finished)";
            const ChildResult b = g.b();
            EXPECT_EQ(b.status, 23) << b.err;
            if (linked) {
                EXPECT_EQ(b.err, head + " did not end well and only its owner can put it right " + left +
                                     "; user " + kUserA + " runs the same command again, which puts it right, "
                                     "then run this one again; it is not read\n");
                const ChildResult a = g.run(kUserA, kReads);
                EXPECT_EQ(a.status, 0) << a.err;
            } else {
                EXPECT_EQ(b.err, head + " cannot be put right " + left + ", and only its owner can tell whether "
                                     "that is needed; user " + kUserA + " looks at it and removes it once it is "
                                     "known not to be needed, then run this one again; it is not read\n");
                const ChildResult a = g.run(kUserA, kReads);
                EXPECT_EQ(a.status, 23) << a.err;
                EXPECT_NE(a.err.find("look at it and remove it once you know it is not needed"), std::string::npos)
                    << a.err;
                const ChildResult removed = testsupport::run_program(
                    "/usr/bin/setpriv", {"setpriv", std::string("--reuid=") + kUserA,
                                         std::string("--regid=") + kGroup, "--init-groups", "/bin/rm", copy});
                EXPECT_EQ(removed.status, 0) << removed.err;
            }
            EXPECT_FALSE(std::filesystem::exists(copy));
            const ChildResult again = g.b();
            EXPECT_EQ(again.status, 0) << again.err;
        }
}

// A's run killed at every call in a sticky group directory, then B's file
// put at each name of a copy A's run left free (its copy not yet named, or
// removed after its commit): A's same command ends well with a lone run's
// result and leaves B's files as they are.
TEST(KeepingTwoUsers, AnotherUsersFileAtAKilledRunsFreeCopyNameStays) {
    WEMVA_NEED_TWO_USERS();
    const GroupDir g(03775);
    g.lay();
    ASSERT_EQ(g.a({{"WEMVA_CALLS_TO", g.counted.file("calls")}}).status, 0);
    const long calls = std::stol(testsupport::read_file(g.counted.file("calls")));
    const State once = g.state();
    ASSERT_EQ(g.a().status, 0);
    const State twice = g.state();
    long planted = 0;
    for (long k = 1; k <= calls; ++k) {
        SCOPED_TRACE("A killed at call " + std::to_string(k) + " of " + std::to_string(calls));
        g.lay();
        ASSERT_EQ(g.a({{"WEMVA_KILL_CALL", std::to_string(k)}}).status, 128 + SIGKILL);
        std::string run;
        for (const auto& [name, bytes] : g.state())
            if (name.starts_with("before-run.") && (name.ends_with(".journal") || name.ends_with(".committed")))
                run = name.substr(11, name.find('.', 11) - 11);
        if (run.empty()) continue;
        std::vector<std::string> theirs;
        for (const char* file : {"a_o.H", "a_o.H@"})
            if (const std::string at = vakjournal::copy_of(g.dir + "/" + file, run);
                !std::filesystem::exists(at)) {
                Planter{g}.as_b(at, "planted");
                theirs.push_back(at);
            }
        if (theirs.empty()) continue;
        ++planted;
        const ChildResult again = g.a();
        ASSERT_EQ(again.status, 0) << again.err;
        State now = g.state();
        for (const std::string& at : theirs) {
            EXPECT_EQ(testsupport::read_file(at), "planted");
            now.erase(at.substr(g.dir.size() + 1));
        }
        EXPECT_TRUE(now == once || now == twice) << again.err;
    }
    EXPECT_GT(planted, 5);
}

// A's run with its data in a directory of A's, killed at every call after
// its commit (as it clears its copies): B's reader of A's output ends well
// with the committed bytes.
TEST(KeepingTwoUsers, AReaderEndsWellOverAnotherUsersCommittedRun) {
    WEMVA_NEED_TWO_USERS();
    GroupDir g;
    g.use_data_of_a();
    g.lay();
    ASSERT_EQ(g.a({{"WEMVA_CALLS_TO", g.counted.file("calls")}}).status, 0);
    const long calls = std::stol(testsupport::read_file(g.counted.file("calls")));
    ASSERT_EQ(g.b().status, 0);
    State b_written;
    g.state(&b_written);
    long past_commit = 0;
    for (long k = calls;; --k) {
        SCOPED_TRACE("A killed at call " + std::to_string(k) + " of " + std::to_string(calls));
        g.lay();
        ASSERT_EQ(g.a({{"WEMVA_KILL_CALL", std::to_string(k)}}).status, 128 + SIGKILL);
        const State killed = g.state();
        if (std::none_of(killed.begin(), killed.end(), [](const auto& f) { return f.first.ends_with(".committed"); }))
            break;
        ++past_commit;
        const ChildResult r = g.b();
        EXPECT_EQ(r.status, 0) << r.err;
        State b;
        g.state(&b);
        EXPECT_EQ(b, b_written) << r.err;
    }
    EXPECT_GT(past_commit, 1);
}

// Where every lock fails (ENOLCK, ENOSYS), a run goes on, its journal
// carrying its identity, and says once that runs side by side there are not
// refused; where locks cannot tell, the run a journal names decides.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <regex>
#include <string>

#include "child.h"
#include "keep_2_run_id.h"
#include "keep_3_journal_format.h"
#include "keep_4_journal_life.h"

using namespace testsupport;

TEST(KeepingLocks, ARunWhoseLocksFailGoesOnAndSaysSoOnce) {
    const std::string driver = std::string(WEMVA_TEST_BIN_DIR) + "/keep_driver";
    for (const char* with : {"ENOLCK", "ENOSYS"})
        for (const bool fresh : {false, true}) {
            SCOPED_TRACE(std::string(with) + (fresh ? " new output" : " existing output"));
            TempDir d;
            if (!fresh) {
                write_file(d.file("u.H"), "\t\tn1=4\n\t\tin=\"./u@\"\n");
                write_file(d.file("u@"), "data");
            }
            ChildOptions opt;
            opt.cwd = d.path();
            opt.env["DATAPATH"] = d.path() + "/";
            opt.env["WEMVA_LOCKS_FAIL_WITH"] = with;
            preload(opt.env, WEMVA_LOCKS_FAIL);
            const auto r = run_program(driver, {"./keep_driver", "u=u.H"}, opt);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "opened\n");
            EXPECT_EQ(r.err, "the file system of '" + d.path() +
                                 "' cannot tell runs apart by their locks (its locks fail: " +
                                 (std::strcmp(with, "ENOLCK") == 0 ? "No locks available" : "Function not implemented") +
                                 "): runs side by side on the same files there are not refused, each journal tells "
                                 "whether its run lives; do not run two runs writing one output there at once, nor "
                                 "read there an output a run on another node is writing\n");
            // The history and its data, nothing else left.
            const std::string data = fresh ? "u.H@" : "u@";
            const auto left = files_in(d);
            EXPECT_EQ(left.size(), 2u);
            EXPECT_TRUE(left.count("u.H"));
            EXPECT_EQ(read_file(d.file(data)), std::string(100, 'b'));
        }
}

// Where the probe found that locks fail, who holds a file is not asked of a
// lock: it cannot be told, with the error the probe met, and no lock but
// the probe's is tried.
TEST(KeepingLocks, WhereTheProbeFoundLocksFailingNoneIsTried) {
    const std::string driver = std::string(WEMVA_TEST_BIN_DIR) + "/fileid_driver";
    for (const char* with : {"ENOLCK", "ENOSYS"}) {
        SCOPED_TRACE(with);
        TempDir d, aside;
        write_file(d.file("f"), "x");
        ChildOptions opt;
        opt.env["WEMVA_LOCKS_FAIL_WITH"] = with;
        opt.env["WEMVA_PLACE_NOTES"] = aside.file("notes");
        preload(opt.env, WEMVA_LOCKS_FAIL);
        const auto r = run_program(driver, {"fileid_driver", "holder", d.path(), "f"}, opt);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(with) + "\n");
        EXPECT_EQ(read_file(aside.file("notes")), "lock failed\n");
    }
    // Where locks work, the file's lock tells.
    TempDir d;
    write_file(d.file("f"), "x");
    const auto r = run_program(driver, {"fileid_driver", "holder", d.path(), "f"}, {});
    EXPECT_EQ(r.out, "nobody\n") << r.err;
}

// The header notes the run's identity and reads it back; a journal of an
// earlier version notes none (unknown), and fields it does not know stay.
TEST(KeepingLocks, AJournalsHeaderNotesItsRun) {
    vakjournal::Header h;
    h.run = vakrunid::self();
    h.more = {{"later", "a\tb"}};
    const std::string run = vakrunid::text(h.run);
    EXPECT_EQ(vakjournal::header_line(h),
              "wemva run journal 1" + run.substr(3, run.size() - 4) + "\tlater=a\\tb\n");
    const auto back = vakjournal::header_of(vakjournal::header_line(h));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->run, h.run);
    EXPECT_EQ(back->more, h.more);
    for (const char* old : {"wemva run journal 1", "wemva run journal 1\tlater=1\n"}) {
        const auto o = vakjournal::header_of(old);
        ASSERT_TRUE(o) << old;
        EXPECT_EQ(o->run, vakrunid::RunId{}) << old;
    }
    EXPECT_FALSE(vakjournal::header_of("wemva run journal 2\thost=a\n"));
}

// A lock held, or a process of this host that is the run, tells a live run.
// A lock not held tells a dead one only where every process that can write
// the journal would hold it: on a file system whose locks reach the
// cluster, or, for a run of this host, one whose locks reach this host.
// Anywhere else (the lock failed, reaches one node or mount, a FUSE mount
// shows the directory) the run's identity decides, and a run listed as gone
// is gone.
TEST(KeepingLocks, WhereLocksCannotTellTheRunDecides) {
    using vakjournal::Life;
    using vaklock::Got;
    using vakrunid::Alive;
    using LockReach = vakfsprobe::Reach;
    struct Case {
        Got got;
        LockReach reach;
        Alive alive;
        bool listed;
        Life want;
    };
    const Case cases[] = {
        {Got::taken, LockReach::cluster, Alive::live, false, Life::live},
        {Got::taken, LockReach::cluster, Alive::cannot_tell, false, Life::dead},
        {Got::taken, LockReach::cluster, Alive::other_host, false, Life::dead},
        {Got::taken, LockReach::host, Alive::live, false, Life::live},
        {Got::taken, LockReach::host, Alive::cannot_tell, false, Life::dead},
        {Got::taken, LockReach::host, Alive::other_host, false, Life::cannot_be_told},
        {Got::taken, LockReach::host, Alive::other_host, true, Life::dead},
        {Got::taken, LockReach::below_fuse, Alive::live, false, Life::live},
        {Got::taken, LockReach::below_fuse, Alive::dead, false, Life::dead},
        {Got::taken, LockReach::below_fuse, Alive::cannot_tell, false, Life::cannot_be_told},
        {Got::taken, LockReach::below_fuse, Alive::other_host, false, Life::cannot_be_told},
        {Got::taken, LockReach::node_local, Alive::live, true, Life::live},
        {Got::taken, LockReach::node_local, Alive::dead, false, Life::dead},
        {Got::taken, LockReach::node_local, Alive::cannot_tell, false, Life::cannot_be_told},
        {Got::taken, LockReach::unknown, Alive::cannot_tell, false, Life::cannot_be_told},
        {Got::taken, LockReach::node_local, Alive::cannot_tell, true, Life::dead},
        {Got::failed, LockReach::unknown, Alive::live, true, Life::live},
        {Got::failed, LockReach::unknown, Alive::dead, false, Life::dead},
        {Got::failed, LockReach::unknown, Alive::cannot_tell, false, Life::cannot_be_told},
        {Got::failed, LockReach::unknown, Alive::cannot_tell, true, Life::dead},
        {Got::held, LockReach::node_local, Alive::dead, true, Life::live},
        {Got::taken, LockReach::one_mount, Alive::live, false, Life::live},
        {Got::taken, LockReach::one_mount, Alive::dead, false, Life::dead},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vakjournal::told(c.got, c.reach, c.alive, c.listed), c.want)
            << int(c.got) << ' ' << int(c.reach) << ' ' << int(c.alive) << ' ' << c.listed;
}

// Whether another holds a file is told by its lock: none, a reader's or a
// writer's, whichever lock the caller asks for (open file description
// locks: a second open in this process is another holder).
TEST(KeepingLocks, WhoHoldsAFileIsToldByItsLock) {
    using vakjournal::Holds;
    const TempDir dir;
    const std::string path = dir.file("held");
    const int mine = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(mine, 0);
    struct Case {
        short other;  // the other's lock: F_UNLCK for none
        short type;   // the caller's
        Holds want;
    };
    const Case cases[] = {
        {F_UNLCK, F_WRLCK, Holds::nobody}, {F_RDLCK, F_RDLCK, Holds::nobody}, {F_RDLCK, F_WRLCK, Holds::reader},
        {F_WRLCK, F_RDLCK, Holds::writer}, {F_WRLCK, F_WRLCK, Holds::writer},
    };
    for (const Case& c : cases) {
        const int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(other, 0);
        if (c.other != F_UNLCK) {
            ASSERT_EQ(vaklock::take(other, c.other), vaklock::Got::taken);
        }
        EXPECT_EQ(vakjournal::holder_of(mine, c.type, vakjournal::Wait::no), c.want) << c.other << ' ' << c.type;
        vaklock::take(mine, F_UNLCK);
        close(other);
    }
    close(mine);
}

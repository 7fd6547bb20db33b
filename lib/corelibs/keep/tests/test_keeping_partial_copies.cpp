// A partial copy is never trusted and never in the way, and only the user's
// own goes: in a group directory (2775, not sticky) where the user may remove
// another's files, another user's partial copy stays, whether a journal
// names its file or none is left.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keep_3_journal_format.h"
#include "keep_5_journal_putright.h"
#include "lib_child.h"
#include "live_run.h"

using namespace testsupport;

TEST(KeepingOtherUsers, AnotherUsersPartialCopyIsNeverRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kGroup = 65534;
    for (const bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "in the play of a journal naming the file" : "left without a journal");
        TempDir d;
        chmod(d.path().c_str(), 0755);
        const std::string dir = std::filesystem::canonical(d.path()).string() + "/group", file = dir + "/s.H";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(dir.c_str(), 0, kGroup), 0);
        ASSERT_EQ(chmod(dir.c_str(), 02775), 0);
        // Root's partial copy (of run 41) beside nobody's file, and nobody's
        // own (of run 42).
        const std::string roots = vakjournal::partial_of(file, "41"), own = vakjournal::partial_of(file, "42");
        write_file(roots, "root's partial");
        write_file(own, "nobody's partial");
        write_file(file, "written by run 41\n");
        ASSERT_EQ(chown(own.c_str(), kNobody, kGroup), 0);
        ASSERT_EQ(chown(file.c_str(), kNobody, kGroup), 0);
        if (journal) {
            // Nobody's dead run 41 kept s.H: its copy beside it.
            const std::string copy = vakjournal::copy_of(file, "41"), j = vakjournal::journal_of(dir, "41");
            write_file(copy, "before run 41\n");
            write_file(j, "wemva run journal 1\n" + keep_line("s.H", file, copy));
            for (const std::string& f : {copy, j}) ASSERT_EQ(chown(f.c_str(), kNobody, kGroup), 0);
        }
        const auto r = run_lib(d.path(), {}, [&] {
            if (setgroups(1, &kGroup) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
                setresuid(kNobody, kNobody, kNobody) != 0)
                return 92;
            vakjournal::put_right_dead(file, "7", "history \"s.H\" of tag t", [](dev_t, ino_t) { return false; });
            return 0;
        });
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, journal ? "history \"s.H\" of tag t: run 41 did not finish: it is rolled back, every file "
                                   "it changed put back as before it and every file it created removed (journal '" +
                                       vakjournal::journal_of(dir, "41") + "')\n"
                                 : "");
        EXPECT_EQ(read_file(file), journal ? "before run 41\n" : "written by run 41\n");
        EXPECT_EQ(read_file(roots), "root's partial");
        EXPECT_FALSE(std::filesystem::exists(own));
        EXPECT_FALSE(std::filesystem::exists(vakjournal::journal_of(dir, "41")));
    }
}

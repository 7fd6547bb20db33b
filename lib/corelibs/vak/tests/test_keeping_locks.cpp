// Where the file system cannot lock (every lock ends ENOLCK), a run cannot
// tell a live run from a dead one: it refuses in one line, naming the file,
// and leaves every file as it was.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "child.h"

using namespace testsupport;

TEST(KeepingLocks, ARunWhoseLockFailsIsRefusedAndChangesNothing) {
    const std::string driver = std::string(WEMVA_TEST_BIN_DIR) + "/keep_driver";
    for (const bool fresh : {false, true}) {
        SCOPED_TRACE(fresh ? "new output" : "existing output");
        TempDir d;
        if (!fresh) {
            write_file(d.file("u.H"), "\t\tn1=4\n\t\tin=\"./u@\"\n");
            write_file(d.file("u@"), "data");
        }
        const auto before = files_in(d);
        ChildOptions opt;
        opt.cwd = d.path();
        opt.env["DATAPATH"] = d.path() + "/";
        preload(opt.env, WEMVA_LOCKS_FAIL);
        const auto r = run_program(driver, {"./keep_driver", "u=u.H"}, opt);
        EXPECT_EQ(r.status, 23);
        // A new output's first lock is its run's journal's.
        // The file system's type, where known, follows its directory.
        EXPECT_EQ(std::regex_replace(r.err, std::regex("' \\([a-z0-9]+\\) gives"), "' gives"),
                  fresh ? "./keep_driver: history \"u.H\" of tag u: the run cannot make its journal in '" +
                                     d.path() + "' (lock: No locks available), without which it could not put its "
                                     "outputs back; write the output in a directory on another file system; "
                                     "nothing was written\n"
                               : "./keep_driver: history \"u.H\" of tag u cannot be locked, so the run cannot "
                                 "tell whether another run is writing it: the file system of '" + d.path() +
                                     "' gives no locks on this host (No locks available): write the output in a "
                                     "directory on a file system whose locks work, such as a local disk; nothing "
                                     "was written\n");
        EXPECT_EQ(files_in(d), before);
    }
}

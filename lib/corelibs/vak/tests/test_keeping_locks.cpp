// Where the file system cannot lock (every lock ends ENOLCK), a run cannot
// tell a live run from a dead one: it refuses in one line, naming the file,
// and leaves every file as it was.
#include <gtest/gtest.h>

#include <map>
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
        EXPECT_EQ(r.err, fresh ? "./keep_driver: history \"u.H\" of tag u: the run cannot make its journal, so a "
                                 "stop of the run could not be put right; nothing was written (\"" +
                                     d.path() + "\": lock: No locks available)\n"
                               : "./keep_driver: history \"u.H\" of tag u cannot be locked (No locks available), so "
                                 "the run cannot tell whether another run is writing it; run where file locks work "
                                 "(on NFS, with its lock service running); nothing was written\n");
        EXPECT_EQ(files_in(d), before);
    }
}

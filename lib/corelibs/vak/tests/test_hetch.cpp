/*
 * Runs small programs through run_lib, giving each its arguments and sometimes an input history,
 * and checks how parameters are looked up and how history lines are written. Lookups print their
 * return count beside the value, so a miss that leaves the variable alone shows as 0 and the
 * preset value. Writers are checked through the files they leave.
 */
#include <gtest/gtest.h>

#include "stream_fixture.h"
#include "vak_hetch.h"
#include "vak_stream.h"

using streamtest::run_lib;
using streamtest::untitled;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

TEST(ParameterAccess, CommandLineBeforeHistoryOfIn) {
    TempDir d;
    const std::string hist = "\t\tn1=10\n\t\tn2=3\n\t\tlabel=\"a b\"\n";
    auto r = run_lib(d.path(), {"n1=20"}, [] {
        int n1 = 0, n2 = 0, h1 = 0, t2 = -7, x = 99;
        char label[16] = {};
        // Has to come before the fetch of n2: that one needs the history, and its table would then
        // exist when untouched is computed.
        const int f1 = fetch("n1", "i", &n1, 1);
        // The command line answered: the history table is not even built.
        const bool untouched = tag_info("in", TAG_INQUIRE) == nullptr ||
                               tag_info("in", TAG_INQUIRE)->hetch_queue == nullptr;
        const int f2 = fetch("n2", "i", &n2, 1);
        // Skips the command line: h1 becomes 10 from the history although n1=20 was given as an
        // argument.
        const int fh = hetch("n1", "i", &h1, 1);
        // n2 stands only in the history, which tetch does not consult, so it returns 0 and t2
        // keeps -7.
        const int ft = tetch("n2", "i", &t2, 1);
        const int fx = fetch("nx", "i", &x, 1);
        fetch("label", "s", label, sizeof label);
        std::printf("%d:%d %d %d:%d %d:%d %d:%d %d:%d [%s]", f1, n1, untouched, f2, n2, fh, h1,
                    ft, t2, fx, x, label);
        return 0;
    }, hist);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1:20 1 1:3 1:10 0:-7 0:99 [a b]");
}

TEST(ParameterAccess, SynonymsAndListsInAHistory) {
    TempDir d;
    write_file(d.file("bvel"), "\t\tnx=4\n\t\tn1=9\n\t\to=1,2,3\n");
    auto r = run_lib(d.path(), {}, [] {
        int n = 0, o[3] = {};
        // Both names match. The 9 belongs to n1, which is first in the list and also later in the
        // file.
        const int a = auxpar("n1 nx", "i", &n, "bvel", 1);
        const int b = auxpar("o", "i", o, "bvel", 3);
        std::printf("%d:%d %d:%d,%d,%d", a, n, b, o[0], o[1], o[2]);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1:9 3:1,2,3");
}

TEST(ParameterAccess, WritersOfHistoryLines) {
    TempDir d;
    auto r = run_lib(d.path(), {"head=h", "noheader=y", "out=./o@", "dvel.out=./d@"}, [] {
        const int seven = 7;
        putch("n1", "i", &seven);
        putlin("free text");
        // auxputhead ends its text with a newline of its own, so this format leaves a blank line,
        // while "o1=%g" below still ends its line.
        auxputhead("out", "%s=%d\n", "n3", 2);
        auxputhead("dvel", "o1=%g", 0.5);
        auxputch("n2", "i", &seven, "dvel");
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(untitled(read_file(d.file("h"))),
              "No input header <T>\t\tsets next: in=\"./o@\"\n\t\tn1=7\n\tfree text\nn3=2\n\n");
    EXPECT_EQ(untitled(read_file(d.file("dvel"))), "<T>o1=0.5\n\t\tn2=7\n");
}

TEST(ParameterAccess, NewUpdateHistoryReadsItsOwnWrites) {
    TempDir d;
    auto r = run_lib(d.path(), {"dvel.out=./d@"}, [] {
        auxinout("dvel");
        const int seven = 7;
        auxputch("n2", "i", &seven, "dvel");
        auxputhead("dvel", "\t\to2=%d", 3);
        int n2 = 0, o2 = 0;
        auxpar("n2", "i", &n2, "dvel", 1);
        auxpar("o2", "i", &o2, "dvel", 1);
        std::printf("%d %d", n2, o2);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "7 3");
}

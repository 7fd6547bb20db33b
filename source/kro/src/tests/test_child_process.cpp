// Children of a test executable with OpenMP, after this process started its
// OpenMP threads: they run parallel regions of their own, see what earlier
// children of the test left in its temporary directory, and the earlier
// results stay as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <omp.h>

#include "child.h"

using testsupport::read_file;
using testsupport::run_child;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

int team_size() {
    int n = 0;
#pragma omp parallel num_threads(3) reduction(+ : n)
    n += 1;
    return n;
}

}  // namespace

TEST(ChildProcess, ParallelRegionsAfterThisProcessStartedItsThreads) {
    ASSERT_EQ(team_size(), 3);
    testsupport::ChildOptions opt;
    opt.timeout_seconds = 30;
    TempDir d;
    opt.cwd = d.path();
    const auto first = run_child(
        [] {
            write_file("mark", "one");
            std::printf("%d", team_size());
            return 0;
        },
        opt);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(first.out, "3");
    const auto second = run_child(
        [&] {
            std::printf("%s %d %s", read_file(d.file("mark")).c_str(), team_size(), first.out.c_str());
            return 4;
        },
        opt);
    EXPECT_EQ(second.status, 4) << second.err;
    EXPECT_EQ(second.out, "one 3 3");
    EXPECT_EQ(second.err, "");
}

// The child processes of the tests leave no registration of the OpenMP
// runtime behind (libomp: /dev/shm/__KMP_REGISTERED_LIB_<pid>_<uid>, see
// base_ompwait_mod.h), however they end.
#include <gtest/gtest.h>

#include <omp.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "child.h"
#include "guarded_exit.h"
#include "keep_6_outputs.h"
#include "program_starts.h"

using testsupport::ChildOptions;
using testsupport::ChildResult;
using testsupport::run_child;

namespace {

// Set in the run of this test in a /dev/shm of its own.
constexpr const char* kInside = "WEMVA_CHILD_ENDS_INSIDE";

// A child's body: starts the runtime and tells whether the runtime has
// registered the process in this /dev/shm (0) or not (7).
int registered() {
    (void)omp_get_max_threads();
    const std::string name = "/dev/shm/__KMP_REGISTERED_LIB_" + std::to_string(getpid()) + "_" +
                             std::to_string(getuid());
    return access(name.c_str(), F_OK) == 0 ? 0 : 7;
}

// Children that end in each way a test's child ends: its body returns 0 or
// another status, it stops (the guarded exit), a child forked by a child's
// body, a signal once the child keeps its outputs (put back, then the
// signal raised again), and one before it does.
void end_children() {
    EXPECT_EQ(run_child(registered).status, 0) << "the runtime registers no process in /dev/shm";
    EXPECT_EQ(run_child([] { return registered() + 5; }).status, 5);
    EXPECT_EQ(run_child([]() -> int {
                  (void)registered();
                  core::stop_program([] {});
              }).status,
              core::kExitStop);
    EXPECT_EQ(run_child([] { return registered() + run_child(registered).status; }).status, 0);
    EXPECT_EQ(run_child([]() -> int {
                  (void)registered();
                  vakkeep_begin();
                  raise(SIGTERM);
                  return 99;
              }).status,
              128 + SIGTERM);
    for (const int sig : {SIGTERM, SIGINT})
        EXPECT_EQ(run_child([sig]() -> int {
                      if (registered() != 0) return 7;
                      raise(sig);
                      return 99;
                  }).status,
                  128 + sig)
            << "a signal before the keeping begins";
}

}  // namespace

// The test runs itself again in a mount namespace whose /dev/shm is a new,
// empty file system; there it starts the children, and after it /dev/shm is
// empty again.
TEST(ChildEnds, LeaveNoRuntimeRegistration) {
    if (std::getenv(kInside) != nullptr) {
        end_children();
        return;
    }
#if !defined(WEMVA_OMP_LIBOMP)
    GTEST_SKIP() << "libgomp registers no process";
#endif
    if (const std::string why = testsupport::why_no_empty_dir("/dev/shm"); !why.empty()) GTEST_SKIP() << why;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto words = testsupport::empty_dir_words(
        "/dev/shm", "/bin/sh",
        {"sh", "-c", "\"$@\" >&2 && ls -A /dev/shm", "sh", self, "--gtest_filter=ChildEnds.LeaveNoRuntimeRegistration"});
    ChildOptions opt;
    opt.env[kInside] = "y";
    const ChildResult r = testsupport::run_program(words[0], words, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[  PASSED  ] 1 test."), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << r.err;
}

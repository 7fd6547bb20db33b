// Runs library code in a child process inside a temporary directory with a
// command line of its own (word 0 is "./prog"), data placed in that directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib_child.h"

namespace vak3dtest {

using testsupport::run_lib;
using testsupport::untitled;

// A fatal end of the library: status 23 and the message on standard error.
inline void expect_fatal(const testsupport::ChildResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

}  // namespace vak3dtest

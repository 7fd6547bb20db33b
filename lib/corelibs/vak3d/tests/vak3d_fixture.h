// Runs library code in a child process inside a temporary directory with a
// command line of its own (word 0 is "./prog"), data placed in that directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "lib_args.h"

namespace vak3dtest {

inline testsupport::ChildResult run_lib(const std::string& dir,
                                        const std::vector<std::string>& args,
                                        const std::function<int()>& fn) {
    testsupport::ChildOptions opt;
    opt.cwd = dir;
    opt.env["DATAPATH"] = dir + "/";
    opt.timeout_seconds = 60;
    return testsupport::run_child(
        [&]() {
            testsupport::set_args(args, "./prog");
            int rc = fn();
            std::fflush(nullptr);
            return rc;
        },
        opt);
}

// The text with every history title replaced by "<T>".
inline std::string untitled(const std::string& text) {
    static const std::regex re(
        "\n\n\\./prog:   [^@\n]*@[^ \n]*   [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n");
    return std::regex_replace(text, re, "<T>");
}

// A fatal end of the library: status 23 and the message on standard error.
inline void expect_fatal(const testsupport::ChildResult& r, const std::string& message) {
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
}

}  // namespace vak3dtest

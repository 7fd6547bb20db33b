// Runs library code in a child process inside a temporary directory with a
// command line of its own (word 0 is "./prog"), data placed in that directory.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "lib_args.h"

namespace testsupport {

inline ChildResult run_lib(const std::string& dir, const std::vector<std::string>& args,
                           const std::function<int()>& fn, std::optional<std::string> input = std::nullopt) {
    ChildOptions opt;
    opt.cwd = dir;
    opt.input = std::move(input);
    opt.env["DATAPATH"] = dir + "/";
    opt.timeout_seconds = 60;
    return run_child(
        [&]() {
            set_args(args, "./prog");
            int rc = fn();
            std::fflush(nullptr);
            return rc;
        },
        opt);
}

// A title line as the library writes it for program "./prog".
inline const std::regex& title_re() {
    static const std::regex re(
        "\n\n\\./prog:   [^@\n]*@[^ \n]*   [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n");
    return re;
}

// The text with every title replaced by "<T>".
inline std::string untitled(const std::string& text) { return std::regex_replace(text, title_re(), "<T>"); }

}  // namespace testsupport

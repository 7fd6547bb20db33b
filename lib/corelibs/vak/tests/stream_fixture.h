// Runs library code in a child process inside a temporary directory with a
// command line of its own (word 0 is "./prog").
#pragma once

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "lib_args.h"
#include "vak_start.h"

namespace streamtest {

inline testsupport::ChildResult run_lib(const std::string& dir, const std::vector<std::string>& args,
                                        const std::function<int()>& fn,
                                        std::optional<std::string> input = std::nullopt) {
    testsupport::ChildOptions opt;
    opt.cwd = dir;
    opt.input = std::move(input);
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

// A title line as this library writes it for program "./prog".
inline const std::regex& title_re() {
    static const std::regex re(
        "\n\n\\./prog:   [^@\n]*@[^ \n]*   [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n");
    return re;
}

// The text with every title replaced by "<T>".
inline std::string untitled(const std::string& text) {
    return std::regex_replace(text, title_re(), "<T>");
}

}  // namespace streamtest

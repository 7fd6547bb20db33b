// Runs code as a child process in a directory of its own and collects its
// exit status and both output streams. The library keeps per-process state
// and its fatal path exits, so tests of it run in children.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildResult {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
};

struct ChildOptions {
    std::string cwd;                              // working directory ("" = unchanged)
    std::map<std::string, std::string> env;       // variables set (added or replaced)
    std::vector<std::string> unset_env;           // variables removed
    std::optional<std::string> input;             // standard input text; none = /dev/null
    int timeout_seconds = 120;                    // killed after this (status 128+9)
};

// Forks; the child runs fn and exits with its result (unless fn exits itself).
ChildResult run_child(const std::function<int()>& fn, const ChildOptions& opt = {});

// Runs an executable with argv (argv[0] included) as a child process.
ChildResult run_program(const std::string& path, const std::vector<std::string>& argv,
                        const ChildOptions& opt = {});

// A fresh temporary directory, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace testsupport

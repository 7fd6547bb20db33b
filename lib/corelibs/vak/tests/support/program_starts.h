// Other starts of a program than the plain one: through its dynamic loader,
// under a tool found on the path, at a terminal and without /proc; and the
// places its dynamic section names for its shared libraries.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "child.h"

namespace testsupport {

// A setting of the OpenMP runtime as the runtime shows it with
// OMP_DISPLAY_ENV=verbose (libgomp: "NAME = 'value'", libomp: "NAME='value'").
std::string omp_shown(const std::string& name, const std::string& value);

// The program interpreter (dynamic loader) an ELF executable names; "" when
// it names none or cannot be read.
std::string program_interpreter(const std::string& path);

// The entries of the RPATH and RUNPATH of an ELF executable, in order (empty
// entries included); none when it has neither.
std::vector<std::string> library_search_path(const std::string& path);

// The path of an executable named name in a directory of PATH; "" when none.
std::string find_on_path(const std::string& name);

// The path of valgrind; "" with the reason in why when it is not on the path
// or the programs of this build cannot run under it (sanitizer runtime).
std::string find_valgrind(std::string& why);

// Why a child cannot be run in a mount namespace of its own with a new,
// empty file system on the directory `dir` here; "" when it can.
std::string why_no_empty_dir(const std::string& dir);

// Directories mounted over others (source, target) in such a namespace.
using BindMounts = std::vector<std::pair<std::string, std::string>>;

// The words that run path with argv (argv[0] is replaced by path) in a mount
// namespace of its own in which `dir` is a new, empty file system, after the
// bind mounts. Only when why_no_empty_dir(dir) is "".
std::vector<std::string> empty_dir_words(const std::string& dir, const std::string& path,
                                         const std::vector<std::string>& argv, const BindMounts& binds = {});

// The same for /proc: a start without /proc.
std::string why_no_empty_proc();
std::vector<std::string> without_proc_words(const std::string& path, const std::vector<std::string>& argv,
                                            const BindMounts& binds = {});

// Runs the words of without_proc_words as a child process.
ChildResult run_without_proc(const std::string& path, const std::vector<std::string>& argv,
                             const ChildOptions& opt = {}, const BindMounts& binds = {});

struct PtyResult {
    int status = -1;
    std::string out;  // everything written to the terminal, "\r" removed
};

// Runs a program with a pseudo-terminal as its standard input, output and
// error (standard output on /dev/null when stdout_null).
PtyResult run_in_pty(const std::string& path, const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env, const std::string& cwd,
                     bool stdout_null = false);

}  // namespace testsupport

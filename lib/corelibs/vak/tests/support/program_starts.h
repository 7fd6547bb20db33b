// Other starts of a program than the plain one: through its dynamic loader,
// under a tool found on the path, and without /proc.
#pragma once

#include <string>
#include <vector>

#include "child.h"

namespace testsupport {

// The program interpreter (dynamic loader) an ELF executable names; "" when
// it names none or cannot be read.
std::string program_interpreter(const std::string& path);

// The path of an executable named name in a directory of PATH; "" when none.
std::string find_on_path(const std::string& name);

// The path of valgrind; "" with the reason in why when it is not on the path
// or the programs of this build cannot run under it (sanitizer runtime).
std::string find_valgrind(std::string& why);

// Why a child cannot be run in a mount namespace of its own with an empty
// /proc here; "" when it can.
std::string why_no_empty_proc();

// Runs path with argv (argv[0] is replaced by path) in a mount namespace of
// its own in which /proc is an empty file system. Only when
// why_no_empty_proc() is "".
ChildResult run_without_proc(const std::string& path, const std::vector<std::string>& argv,
                             const ChildOptions& opt = {});

}  // namespace testsupport

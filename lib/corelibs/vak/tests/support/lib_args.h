// The library's argument vector for library code run in a test's child.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Hands prog followed by words to initpar (the vector lives to the end of
// the process, as the library expects).
void set_args(const std::vector<std::string>& words, const char* prog = "prog");

}  // namespace testsupport

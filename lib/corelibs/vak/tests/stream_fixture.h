// Runs library code in a child process inside a temporary directory with a
// command line of its own (word 0 is "./prog").
#pragma once

#include <cstring>

#include "lib_child.h"
#include "vak_start.h"

namespace streamtest {

using testsupport::run_lib;
using testsupport::title_re;
using testsupport::untitled;

}  // namespace streamtest

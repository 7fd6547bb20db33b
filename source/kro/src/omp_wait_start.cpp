// Linked into every program that runs parallel regions: gives the OpenMP
// runtime a bounded spin before libgomp reads its environment (see
// base_ompwait_mod.h). An executable's pre-initialisation functions run
// before the initialisers of its shared libraries.
#include "base_ompwait_mod.h"

namespace {

void before_libraries(int, char** argv, char** env) { base_ompwait_mod::restart_with_wait_policy(argv, env); }

[[gnu::used, gnu::section(".preinit_array")]] void (*wait_policy_entry)(int, char**, char**) = &before_libraries;

}  // namespace

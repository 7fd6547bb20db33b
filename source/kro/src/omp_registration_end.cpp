// Linked into every program of wemva_omp_program and into the test programs
// that use OpenMP: a process that ends by _exit (the guarded exit, a test's
// child process) skips the runtime's own end, so its exit cleanups take the
// runtime's registration of the process away (base_ompwait_mod.h), and so
// does a signal that ends the process, from before the runtime starts (the
// signal cleanups, run by the library's handlers of the signals that end
// the process).
#include "base_ompwait_mod.h"
#include "guarded_exit.h"

namespace {

// Before the program's other initialisers: the first call into the runtime
// (omp_wait_end.cpp) registers the process.
[[gnu::constructor(101)]] void forget_registration_at_exit() {
    core::add_exit_cleanup(base_ompwait_mod::forget_runtime_registration);
    core::add_signal_cleanup(base_ompwait_mod::forget_runtime_registration);
    core::end_by_signals_after_cleanups();
}

}  // namespace

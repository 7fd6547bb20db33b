// The OpenMP runtime's waiting behaviour for the programs.
//
// libgomp's threads spin at a barrier (about 300,000 turns by default)
// before they sleep. On a machine where another process keeps a core busy,
// spinning threads take the core from the thread the barrier waits for, and
// more threads run slower than fewer. The programs therefore bound the spin
// (GOMP_SPINCOUNT) unless the environment already names a waiting behaviour
// (OMP_WAIT_POLICY or GOMP_SPINCOUNT set: the user's choice holds).
//
// libgomp reads both variables once, when it is loaded, and the C library
// resets the environment to the one the process started with before any
// library initialiser runs: a variable set by the program itself never
// reaches libgomp. So a program started without a choice starts itself once
// more (/proc/self/exe, same arguments) with GOMP_SPINCOUNT added, from its
// pre-initialisation (omp_wait_start.cpp), before any library has started.
// Where that cannot be done the run goes on with libgomp's defaults.
#pragma once

namespace base_ompwait_mod {

// The entry the programs add: spin turns before a waiting thread sleeps,
// libgomp's own count for more threads than processors (each turn is one
// pause instruction: about 20 microseconds in all on current x86 servers).
inline constexpr const char* spin_entry = "GOMP_SPINCOUNT=1000";

// True when the environment (a null-ended array of "NAME=value") names no
// waiting behaviour.
bool wants_wait_policy(char* const* env);

// When wants_wait_policy(env): runs /proc/self/exe again with argv and env
// plus spin_entry. Returns only when nothing was done or the exec failed.
// Pre-initialisation code only: no thread, no open data set.
void restart_with_wait_policy(char* const* argv, char* const* env);

}  // namespace base_ompwait_mod

// The OpenMP runtime's waiting behaviour for the programs.
//
// The runtime's threads spin at a barrier before they sleep (libgomp about
// 300,000 turns by default, libomp 200 ms). On a machine where another
// process keeps a core busy, spinning threads take the core from the thread
// the barrier waits for, and more threads run slower than fewer. The
// programs therefore bound the spin (spin_name below) unless the environment
// already names a waiting behaviour (OMP_WAIT_POLICY or spin_name set: the
// user's choice holds).
//
// The runtime reads both variables once, at its start. The C library's
// initialiser sets the environment back to the one the process started with,
// so a variable set by the executable (even from its pre-initialisation)
// never reaches libgomp. The setting is therefore made by the initialiser of
// a small shared library, wemva_ompwait, that depends on the C library only
// and stands after the runtime among the executable's needed libraries: the
// loader initialises the C library first, then unrelated libraries in the
// reverse order of that list, so this one before the runtime. The process
// keeps its name, and a start through the loader or under valgrind is the
// same.
#pragma once

namespace base_ompwait_mod {

#if defined(WEMVA_OMP_LIBOMP)
// libomp: the milliseconds a waiting thread spins before it sleeps; its
// smallest bound (the variable takes whole milliseconds).
inline constexpr const char* spin_name = "KMP_BLOCKTIME";
inline constexpr const char* spin_value = "0";
#else
// libgomp: spin turns before a waiting thread sleeps, libgomp's own count for
// more threads than processors (each turn is one pause instruction: about 20
// microseconds in all on current x86 servers).
inline constexpr const char* spin_name = "GOMP_SPINCOUNT";
inline constexpr const char* spin_value = "1000";
#endif

// True when the environment (a null-ended array of "NAME=value") names no
// waiting behaviour.
bool wants_wait_policy(char* const* env);

// Adds spin_name=spin_value to the process environment when
// wants_wait_policy(environ). Initialiser code: no thread started yet.
void set_wait_policy();

// Takes out of the environment again what set_wait_policy added, once the
// runtime has read it: the processes a program starts (the documentation
// pager, a history's command) get the environment the user gave. Called
// from the program's own initialiser (omp_wait_end.cpp), which runs after
// every library's.
void restore_user_environment();

// libomp registers each process that starts it under a shared-memory name
// made of the process id and the user id, and takes the name away again at
// the process's normal end. A process that ends by _exit (a stop or a fatal
// error) leaves its name behind; a later process of the same id finds it,
// and libomp's test whether its owner is still running reads /proc (without
// /proc it aborts the program). This removes the name of this process: at
// the start, before the runtime has registered (a name there is a dead
// process's: the runtime would take it over itself), and among the exit
// cleanups (omp_registration_end.cpp) once the runtime has: the guarded exit
// and the end of a test's child process run them, and so does the end by a
// signal (the signal cleanups). Async-signal-safe. No-op with libgomp.
void forget_runtime_registration();

}  // namespace base_ompwait_mod

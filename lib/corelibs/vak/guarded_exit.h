// The one way the process ends on a fatal condition: the first caller prints,
// flushes every stream and leaves with _exit (no static destructors); callers
// that arrive later, from other threads, wait for the end.
#pragma once

#include <functional>

namespace core {

[[noreturn]] void guarded_exit(int status, const std::function<void()>& print);

// Work done by the first caller of guarded_exit with a non-zero status, after
// its message and before the end: every function added, in the order added
// (a function added twice runs once).
void add_failure_cleanup(void (*cleanup)());

// Work done by the first caller of guarded_exit whatever the status, after
// the failure cleanups: what the end of the process would do and _exit
// skips (same rules).
void add_exit_cleanup(void (*cleanup)());

// Runs the exit cleanups, for a process that ends by _exit elsewhere (a
// test's child process).
void run_exit_cleanups();

// Async-signal-safe work for a process that ends by a signal its handler
// raises again (the put-back of kept outputs): what the exit cleanups do
// that the signal's end would skip (same rules).
void add_signal_cleanup(void (*cleanup)());

// Runs the signal cleanups. Async-signal-safe.
void run_signal_cleanups();

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDoc = 1;
inline constexpr int kExitScanner = 2;
inline constexpr int kExitStop = 3;
inline constexpr int kExitFatal = 23;

// A stop of the numerical code: the line on standard error, then status 3.
[[noreturn]] void stop_program(const std::function<void()>& print);

}  // namespace core

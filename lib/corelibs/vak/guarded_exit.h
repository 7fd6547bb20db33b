// The one way the process ends on a fatal condition: the first caller prints,
// flushes every stream and leaves with _exit (no static destructors); callers
// that arrive later, from other threads, wait for the end; a call from an
// exit cleanup of the first (the good end of the keeping that fails) ends the
// process with its own status, after its message and the failure cleanups.
// The streams are flushed before the failure cleanups, so that no buffered
// text reaches a file after they put it back.
#pragma once

#include <functional>

#include <signal.h>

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

// Signals whose default action ends the process and that can be caught.
bool ends_process(int sig);

// From a program's start: each signal of ends_process whose action is the
// default one runs the signal cleanups, then ends the process by its default
// action (end_by_signal); a signal ignored or handled is left so.
void end_by_signals_after_cleanups();

// True when act, the action of a signal, is its default action or the one
// end_by_signals_after_cleanups set (which stands for it).
bool default_action(const struct sigaction& act);

// Ends the process by sig as its default action does, after the signal
// cleanups: the default action set again and sig raised on this thread (a
// handler that blocks sig ends the process as it returns). Async-signal-safe.
void end_by_signal(int sig);

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDoc = 1;
inline constexpr int kExitScanner = 2;
inline constexpr int kExitStop = 3;
inline constexpr int kExitFatal = 23;

// A stop of the numerical code: the line on standard error, then status 3.
[[noreturn]] void stop_program(const std::function<void()>& print);

}  // namespace core

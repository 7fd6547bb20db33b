/*
 * Ends the process along two paths that share lists of cleanup functions registered beforehand. An
 * ordinary end goes through guarded_exit, where an atomic flag picks one thread to print, flush,
 * run the cleanups and call _exit. An end by signal goes through a handler that runs only the
 * signal cleanups, then restores the default action and raises the signal again. Cleanups must be
 * added before either path starts, since a run reads the length of its list once.
 */
#include "guarded_exit.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <utility>
#include <unistd.h>

namespace core {

namespace {
std::atomic<bool> g_exiting{false};
// This thread runs the end: an exit cleanup that fails ends the process with
// its own status.
thread_local bool t_exiting = false;

// A few functions (the library's and the programs'), read on the exit path
// without a lock; a function added twice runs once.
class cleanup_list {
public:
    void add(void (*cleanup)()) {
        // Serialises adders only; run takes no lock because it may be called inside a signal
        // handler.
        std::lock_guard<std::mutex> lock(adding_);
        const int n = n_.load();
        for (int i = 0; i < n; ++i)
            if (fns_[i].load() == cleanup) return;
        // Reached only by a ninth different function, since a repeated one has already returned.
        if (n == kMax) std::abort();
        // Stored before the count grows, so a concurrent run never calls an empty slot.
        fns_[n].store(cleanup);
        n_.store(n + 1);
    }
    void run() const {
        for (int i = 0, n = n_.load(); i < n; ++i) fns_[i].load()();
    }

private:
    static constexpr int kMax = 8;
    std::atomic<void (*)()> fns_[kMax] = {};
    std::atomic<int> n_{0};
    std::mutex adding_;
};

// Initialised at compile time, so static initialisers elsewhere can add to the lists.
constinit cleanup_list g_failure_cleanups;
constinit cleanup_list g_exit_cleanups;
constinit cleanup_list g_signal_cleanups;
}  // namespace

void add_failure_cleanup(void (*cleanup)()) { g_failure_cleanups.add(cleanup); }

void add_exit_cleanup(void (*cleanup)()) { g_exit_cleanups.add(cleanup); }

void run_exit_cleanups() { g_exit_cleanups.run(); }

void add_signal_cleanup(void (*cleanup)()) { g_signal_cleanups.add(cleanup); }

void run_signal_cleanups() { g_signal_cleanups.run(); }

bool ends_process(int sig) {
    switch (sig) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH: return false;
        // The numbers from 32 up to SIGRTMIN are kept by the C library for its threads.
        default: return sig > 0 && (sig < 32 || (sig >= SIGRTMIN && sig <= SIGRTMAX));
    }
}

namespace {

void on_ending_signal(int sig) {
    // end_by_signal can return: sig is blocked while its handler runs, so the raised signal stays
    // pending until the handler returns.
    const int saved = errno;
    end_by_signal(sig);
    errno = saved;
}

}  // namespace

void end_by_signals_after_cleanups() {
    struct sigaction act {};
    act.sa_handler = on_ending_signal;
    act.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    // Blocks the other ending signals during the handler, so none interrupts the cleanups.
    for (int s = 1; s < NSIG; ++s)
        if (ends_process(s)) sigaddset(&act.sa_mask, s);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction now;
        if (ends_process(s) && sigaction(s, nullptr, &now) == 0 && default_action(now)) sigaction(s, &act, nullptr);
    }
}

bool default_action(const struct sigaction& act) {
    // With SA_SIGINFO the handler is held in sa_sigaction, so sa_handler must not be judged.
    return !(act.sa_flags & SA_SIGINFO) && (act.sa_handler == SIG_DFL || act.sa_handler == on_ending_signal);
}

void end_by_signal(int sig) {
    run_signal_cleanups();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

void guarded_exit(int status, const std::function<void()>& print) {
    bool expected = false;
    // A nested call on the ending thread passes through t_exiting; waiting here would hang it.
    if (!g_exiting.compare_exchange_strong(expected, true) && !t_exiting) {
        for (;;) pause();
    }
    // True in a nested call, which then skips the exit cleanups instead of starting them again.
    const bool again = std::exchange(t_exiting, true);
    if (print) print();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    if (status != kExitOk) g_failure_cleanups.run();
    if (!again) run_exit_cleanups();
    _exit(status);
}

void stop_program(const std::function<void()>& print) { guarded_exit(kExitStop, print); }

}  // namespace core

#include "keep_6_gates.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

#include "guarded_exit.h"
#include "keep_5_journal_writer.h"

namespace vakkeep::gates {

namespace {

using vakjournal::advance;
using vakjournal::ending_well;
using vakjournal::Phase;
using vakjournal::phase;

// The gates of one thread: a record per thread that has come to one (taken
// again by a later thread once its thread ends), read by a stop without a
// lock.
struct ThreadGates {
    std::atomic<int> in_flight{0};       // gates the thread is inside
    std::atomic<bool> suspended{false};  // in a signal handler of the keeping
    std::atomic<bool> taken{true};
    ThreadGates* next = nullptr;
};

// The run's phase, and the signal held during its good end, are the
// journal writer's (keep_5_journal_writer.h).
struct State {
    pid_t owner = 0;
    void (*put_back)() = nullptr;
    std::atomic<ThreadGates*> threads{nullptr};
    pthread_key_t thread_key;
    struct sigaction before[NSIG];
    bool caught[NSIG];
};
State g;
[[gnu::tls_model("initial-exec")]] thread_local ThreadGates* t_gates = nullptr;

bool stop_begun() {
    const Phase p = phase();
    return p == Phase::stopping || p == Phase::stopped;
}

void thread_ends(void* w) { static_cast<ThreadGates*>(w)->taken.store(false); }

ThreadGates* this_thread() {
    if (t_gates) return t_gates;
    static std::once_flag once;
    std::call_once(once, [] { pthread_key_create(&g.thread_key, thread_ends); });
    ThreadGates* w = g.threads.load();
    for (bool free = false; w && !w->taken.compare_exchange_strong(free, true); free = false) w = w->next;
    if (!w) {
        w = new ThreadGates;
        w->next = g.threads.load();
        while (!g.threads.compare_exchange_weak(w->next, w)) {
        }
    }
    pthread_setspecific(g.thread_key, w);
    t_gates = w;
    return w;
}

// A thread that comes to a gate once the run stops waits for the end of the
// process.
[[noreturn]] void park() {
    for (;;) pause();
}

// Waits until no other thread is inside a gate, but for threads stopped in a
// signal handler of the keeping (this one may have been stopped in one too).
// Async-signal-safe.
void wait_for_writes() {
    const ThreadGates* mine = t_gates;
    for (ThreadGates* w = g.threads.load(); w; w = w->next)
        while (w != mine && !w->suspended.load() && w->in_flight.load() > 0) {
            const timespec pause_ns{0, 100000};
            nanosleep(&pause_ns, nullptr);
        }
}

// Every caught signal is blocked while this runs. During the good end a
// signal is held (any thread may take it). A fault of the program itself
// (not one sent to it) ends the process by its default action at once,
// whatever the phase: this thread may be the one that puts back or ends
// well, and memory may be broken. The next run puts the outputs right.
void on_signal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    const bool fault =
        (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP || sig == SIGSYS) &&
        info->si_code > 0;
    if (fault) {
        core::end_by_signal(sig);
        errno = saved;
        return;
    }
    if (t_gates) t_gates->suspended.store(true);
    if (getpid() == g.owner) {
        // Held during the good end.
        if (vakjournal::hold(sig)) {
            if (t_gates) t_gates->suspended.store(false);
            errno = saved;
            return;
        }
        // Where another thread puts back, this signal ends the process once
        // it has (unless that thread's exit comes first).
        stop();
    }
    core::end_by_signal(sig);
    errno = saved;
}

}  // namespace

void arm(void (*put_back)()) {
    if (phase() != Phase::idle) return;
    g.owner = getpid();
    g.put_back = put_back;
    advance(Phase::idle, Phase::keeping);
    struct sigaction act {};
    act.sa_sigaction = on_signal;
    act.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        g.caught[s] = false;
        if (!core::ends_process(s) || sigaction(s, nullptr, &g.before[s]) != 0) continue;
        // A signal ignored or handled when the run began is left so.
        g.caught[s] = core::default_action(g.before[s]);
        if (g.caught[s]) sigaddset(&act.sa_mask, s);
    }
    for (int s = 1; s < NSIG; ++s)
        if (g.caught[s]) sigaction(s, &act, nullptr);
}

void disarm() {
    for (int s = 1; s < NSIG; ++s)
        if (g.caught[s]) sigaction(s, &g.before[s], nullptr);
}

bool armed() { return phase() != Phase::idle; }

bool is_running() { return phase() == Phase::keeping; }

bool owner() { return getpid() == g.owner; }

void wait_for_the_end() {
    for (Phase p = phase(); p == Phase::failed || p == Phase::stopping || ending_well(p); p = phase()) {
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

void stop() {
    if (advance(Phase::keeping, Phase::stopping) || advance(Phase::failed, Phase::stopping)) {
        wait_for_writes();
        if (g.put_back) g.put_back();
        advance(Phase::stopping, Phase::stopped);
    } else {
        wait_for_the_end();
    }
}

bool begin_release() { return advance(Phase::keeping, Phase::ending); }

void give_up_release() { advance(Phase::ending, Phase::keeping); }

int end_release() {
    advance(Phase::cleaned, Phase::idle);
    return vakjournal::held();
}

void enter() {
    ThreadGates* w = this_thread();
    w->in_flight.fetch_add(1);
    if (stop_begun()) {
        w->in_flight.store(0);
        park();
    }
}

void leave() { t_gates->in_flight.fetch_sub(1); }

}  // namespace vakkeep::gates

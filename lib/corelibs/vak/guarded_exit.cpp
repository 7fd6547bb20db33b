#include "guarded_exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <unistd.h>

namespace core {

namespace {
std::atomic<bool> g_exiting{false};
// The library's few cleanups (two today); read on the exit path without a
// lock.
constexpr int kMaxCleanups = 8;
std::atomic<void (*)()> g_cleanups[kMaxCleanups];
std::atomic<int> g_ncleanups{0};
}  // namespace

void add_failure_cleanup(void (*cleanup)()) {
    static std::mutex adding;
    std::lock_guard<std::mutex> lock(adding);
    const int n = g_ncleanups.load();
    for (int i = 0; i < n; ++i)
        if (g_cleanups[i].load() == cleanup) return;
    if (n == kMaxCleanups) std::abort();
    g_cleanups[n].store(cleanup);
    g_ncleanups.store(n + 1);
}

void guarded_exit(int status, const std::function<void()>& print) {
    bool expected = false;
    if (!g_exiting.compare_exchange_strong(expected, true)) {
        for (;;) pause();
    }
    if (print) print();
    if (status != kExitOk)
        for (int i = 0, n = g_ncleanups.load(); i < n; ++i) g_cleanups[i].load()();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

void stop_program(const std::function<void()>& print) { guarded_exit(kExitStop, print); }

}  // namespace core

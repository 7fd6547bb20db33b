#include "guarded_exit.h"

#include <atomic>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace core {

namespace {
std::atomic<bool> g_exiting{false};
std::atomic<void (*)()> g_cleanup{nullptr};
}  // namespace

void set_failure_cleanup(void (*cleanup)()) { g_cleanup.store(cleanup); }

void guarded_exit(int status, const std::function<void()>& print) {
    bool expected = false;
    if (!g_exiting.compare_exchange_strong(expected, true)) {
        for (;;) pause();
    }
    if (print) print();
    if (status != kExitOk)
        if (void (*cleanup)() = g_cleanup.load()) cleanup();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

void stop_program(const std::function<void()>& print) { guarded_exit(kExitStop, print); }

}  // namespace core

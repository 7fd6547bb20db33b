// A program run by a benchmark: timed, its standard output and error into a
// log; a run that fails stops the benchmark.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

struct BenchChild {
    double seconds = 0.0;
    long maxrss_kb = 0;
};

// Runs argv with OMP_NUM_THREADS=nth (0: unchanged); bench names the
// benchmark in the message of a failure.
inline BenchChild run_child(const char* bench, const std::vector<std::string>& argv, int nth,
                            const std::filesystem::path& log) {
    std::fflush(stdout);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (nth > 0) setenv("OMP_NUM_THREADS", std::to_string(nth).c_str(), 1);
        if (!freopen(log.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(127);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    BenchChild c;
    c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    c.maxrss_kb = ru.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s: %s failed (status %d); see %s\n", bench, argv[0].c_str(), status, log.c_str());
        std::exit(1);
    }
    return c;
}

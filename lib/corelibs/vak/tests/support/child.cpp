#include "child.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace testsupport {

namespace {

void set_child_env(const ChildOptions& opt) {
    for (const auto& name : opt.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
}

ChildResult run(const std::function<void()>& in_child, const ChildOptions& opt) {
    int pin[2], pout[2], perr[2];
    if (pipe(pin) || pipe(pout) || pipe(perr)) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
        if (!opt.input) {
            int fd = open("/dev/null", 0);
            if (fd >= 0) { dup2(fd, 0); close(fd); }
        }
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
        set_child_env(opt);
        in_child();
        _exit(127);
    }
    close(pin[0]);
    close(pout[1]);
    close(perr[1]);
    if (opt.input) {
        const std::string& s = *opt.input;
        // Feed the input from a helper process so large inputs cannot deadlock.
        pid_t feeder = fork();
        if (feeder == 0) {
            close(pout[0]);
            close(perr[0]);
            signal(SIGPIPE, SIG_IGN);
            std::size_t off = 0;
            while (off < s.size()) {
                ssize_t w = write(pin[1], s.data() + off, s.size() - off);
                if (w <= 0) break;
                off += static_cast<std::size_t>(w);
            }
            _exit(0);
        }
        close(pin[1]);
        if (feeder > 0) waitpid(feeder, nullptr, 0);
    } else {
        close(pin[1]);
    }
    ChildResult r;
    pollfd fds[2] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    while (open_count > 0) {
        int rc = poll(fds, 2, 200);
        if (rc < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[65536];
                ssize_t n = read(fds[k].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[k]->append(buf, static_cast<std::size_t>(n));
                } else {
                    close(fds[k].fd);
                    fds[k].fd = -1;
                    --open_count;
                }
            }
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!killed && now.tv_sec - start.tv_sec > opt.timeout_seconds) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
    return r;
}

}  // namespace

ChildResult run_child(const std::function<int()>& fn, const ChildOptions& opt) {
    return run([&] {
        int rc = fn();
        std::fflush(nullptr);
        _exit(rc);
    }, opt);
}

ChildResult run_program(const std::string& path, const std::vector<std::string>& argv,
                        const ChildOptions& opt) {
    return run([&] {
        std::vector<char*> av;
        for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        execv(path.c_str(), av.data());
        std::fprintf(stderr, "exec %s: %s\n", path.c_str(), std::strerror(errno));
        _exit(127);
    }, opt);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wemva-test-XXXXXX").string();
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) throw std::runtime_error("mkdtemp failed");
    path_ = b.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

}  // namespace testsupport

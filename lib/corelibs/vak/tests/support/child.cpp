#include "child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "guarded_exit.h"

extern char** environ;

namespace testsupport {

namespace {

// Names the replayed test process its call: the path of a record file
// (see write_record).
constexpr const char* kRecordVar = "WEMVA_CHILD_RECORD";

enum : char { kChild = 'c', kProgram = 'p' };

// One call of a test body and what it gave.
struct Call {
    char kind = kChild;
    ChildResult result;
};

// A replayed test process: the calls before the one to run, the temporary
// directories of the test in the order they were made, and the standard
// streams held back until that call's body runs.
struct Replay {
    bool active = false;
    bool in_body = false;  // the call's body is running: children of it fork
    std::string test;
    std::size_t target = 0;
    std::vector<Call> calls;
    std::vector<std::string> dirs;
    std::size_t next_call = 0;
    std::size_t next_dir = 0;
    int saved_out = -1;
    int saved_err = -1;
};

void remove_dirs(std::vector<std::string>& dirs) {
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    dirs.clear();
}

// What the parent recorded for the current test so far. Directories of the
// test are removed when the next test starts: a replay reads what earlier
// children left in them.
struct Recorder {
    std::mutex m;
    const ::testing::TestInfo* test = nullptr;
    std::vector<Call> calls;
    std::vector<std::string> dirs;
    std::vector<std::string> done;  // directories whose TempDir has gone
    ~Recorder() { remove_dirs(done); }
};

Replay& replay() {
    static Replay r;
    return r;
}

Recorder& recorder() {
    static Recorder r;
    return r;
}

std::string test_name(const ::testing::TestInfo* t) {
    return std::string(t->test_suite_name()) + "." + t->name();
}

const ::testing::TestInfo* current_test() { return ::testing::UnitTest::GetInstance()->current_test_info(); }

// Whether OpenMP is in this process: a forked child would inherit its thread
// pool without the threads.
bool has_openmp() {
    static const bool yes = dlsym(RTLD_DEFAULT, "omp_get_max_threads") != nullptr;
    return yes;
}

// The recorder, emptied when another test is running than the one it holds;
// null outside a test and in processes that fork their children.
Recorder* recording() {
    if (!has_openmp()) return nullptr;
    const auto* t = current_test();
    if (!t) return nullptr;
    auto& r = recorder();
    if (r.test != t) {
        r.test = t;
        r.calls.clear();
        r.dirs.clear();
        remove_dirs(r.done);
    }
    return &r;
}

// Ends a child process (a test's process replayed or forked) without the
// parent's exit handlers, but with what the end of the process would do for
// the libraries (guarded_exit.h).
[[noreturn]] void end_child(int status) {
    core::run_exit_cleanups();
    _exit(status);
}

[[noreturn]] void replay_fails(const std::string& why) {
    const std::string msg = "child replay of " + replay().test + ": " + why + "\n";
    const int fd = replay().saved_err >= 0 ? replay().saved_err : 2;
    (void)!write(fd, msg.data(), msg.size());
    end_child(125);
}

// Record file: "test NAME\n", "target K\n", "dir PATH\n" per directory, then
// per earlier call "call KIND STATUS OUTLEN ERRLEN\n" and the two texts.
void write_record(const std::string& path, const std::string& test, std::size_t target,
                  const std::vector<Call>& calls, const std::vector<std::string>& dirs) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << "test " << test << "\ntarget " << target << "\n";
    for (const auto& d : dirs) f << "dir " << d << "\n";
    for (const auto& c : calls)
        f << "call " << c.kind << ' ' << c.result.status << ' ' << c.result.out.size() << ' '
          << c.result.err.size() << "\n"
          << c.result.out << c.result.err;
    if (!f) throw std::runtime_error("cannot write the child record " + path);
}

bool read_record(const std::string& path, Replay& r) {
    std::ifstream f(path, std::ios::binary);
    std::string word;
    if (!(f >> word) || word != "test" || !(f >> r.test)) return false;
    if (!(f >> word) || word != "target" || !(f >> r.target)) return false;
    f.get();
    while (f >> word) {
        if (word == "dir") {
            f.get();
            std::string d;
            std::getline(f, d);
            r.dirs.push_back(d);
        } else if (word == "call") {
            Call c;
            std::size_t nout = 0, nerr = 0;
            if (!(f >> c.kind >> c.result.status >> nout >> nerr)) return false;
            f.get();
            c.result.out.resize(nout);
            c.result.err.resize(nerr);
            if (!f.read(c.result.out.data(), static_cast<std::streamsize>(nout)) ||
                !f.read(c.result.err.data(), static_cast<std::streamsize>(nerr)))
                return false;
            r.calls.push_back(std::move(c));
        } else {
            return false;
        }
    }
    return r.calls.size() == r.target;
}

// A replayed test process holds its standard output and error back (the
// test framework's own lines go to /dev/null) until the call's body runs, and
// fails loudly when the test ends without reaching that call.
bool start_replay() {
    const char* path = std::getenv(kRecordVar);
    if (!path) return false;
    auto& r = replay();
    const bool ok = read_record(path, r);
    unsetenv(kRecordVar);
    r.active = true;
    r.saved_out = fcntl(1, F_DUPFD_CLOEXEC, 10);
    r.saved_err = fcntl(2, F_DUPFD_CLOEXEC, 10);
    if (!ok) replay_fails(std::string("unreadable record ") + path);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    std::atexit([] { replay_fails("the test ended before its call " + std::to_string(replay().target)); });
    return true;
}

[[maybe_unused]] const bool replaying = start_replay();

void set_child_env(const ChildOptions& opt) {
    for (const auto& name : opt.unset_env) unsetenv(name.c_str());
    for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
}

// Runs fn as the child's body and ends the process with its result.
[[noreturn]] void child_body(const std::function<int()>& fn) {
    int rc = 0;
    try {
        rc = fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "child: uncaught exception: %s\n", e.what());
        std::fflush(nullptr);
        std::abort();
    }
    std::fflush(nullptr);
    end_child(rc);
}

// The environment of this process with the given names removed and others set.
std::vector<std::string> environment(const std::vector<std::string>& unset,
                                     const std::map<std::string, std::string>& set,
                                     const char* drop_prefix = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool keep = set.count(name) == 0 && (!drop_prefix || name.rfind(drop_prefix, 0) != 0);
        for (const auto& u : unset) keep = keep && u != name;
        if (keep) env.push_back(entry);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> p;
    for (auto& w : words) p.push_back(w.data());
    p.push_back(nullptr);
    return p;
}

// Starts a child with the three standard streams on pipes (standard input
// from opt.input, else /dev/null) and collects its output and status. The
// child runs in_child, which execs or ends the process.
ChildResult spawn(const std::function<void()>& in_child, const ChildOptions& opt) {
    int pin[2], pout[2], perr[2];
    if (pipe(pin) || pipe(pout) || pipe(perr)) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    const int null = opt.input ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(opt.input ? pin[0] : null, 0);
        dup2(pout[1], 1);
        dup2(perr[1], 2);
        for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) close(fd);
        in_child();
        _exit(127);
    }
    if (null >= 0) close(null);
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

// Runs the executable with the environment given (all set up before the fork:
// the child only execs).
ChildResult spawn_exec(const std::string& path, std::vector<std::string> argv, std::vector<std::string> env,
                       const std::string& cwd, const ChildOptions& opt) {
    // A build for another architecture runs its tests under qemu-user
    // (WEMVA_TEST_EMULATOR, its absolute path), and so the programs they
    // start, with the same argv[0].
    std::string exe = path;
    if (const char* emu = std::getenv("WEMVA_TEST_EMULATOR"); emu && *emu) {
        const std::string argv0 = argv.empty() ? path : argv.front();
        if (!argv.empty()) argv.erase(argv.begin());
        argv.insert(argv.begin(), {emu, "-0", argv0, path});
        exe = emu;
    }
    auto av = pointers(argv);
    auto ev = pointers(env);
    return spawn(
        [&] {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
            if (opt.file_size_limit) {
                const auto n = static_cast<rlim_t>(*opt.file_size_limit);
                const struct rlimit lim = {n, n};
                if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
            }
            execve(exe.c_str(), av.data(), ev.data());
            std::fprintf(stderr, "exec %s: %s\n", exe.c_str(), std::strerror(errno));
            _exit(127);
        },
        opt);
}

// The replayed process at a call of the test body: the result of an earlier
// call, or (at the call to run) nothing, the caller then runs the body.
const ChildResult* replayed(char kind) {
    auto& r = replay();
    const auto* t = current_test();
    if (!t || test_name(t) != r.test) replay_fails("a call outside the test");
    const std::size_t i = r.next_call++;
    if (i < r.calls.size()) {
        if (r.calls[i].kind != kind) replay_fails("call " + std::to_string(i) + " is of another kind");
        return &r.calls[i].result;
    }
    if (kind != kChild) replay_fails("call " + std::to_string(i) + " is not a child");
    return nullptr;
}

// Runs the current test again in a fresh process image up to its call number
// `target`, whose body then runs there.
ChildResult run_replayed(Recorder& rec, const ChildOptions& opt) {
    const std::string test = test_name(rec.test);
    std::string record = (std::filesystem::temp_directory_path() / "wemva-child-XXXXXX").string();
    const int fd = mkstemp(record.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    write_record(record, test, rec.calls.size(), rec.calls, rec.dirs);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    ChildResult r;
    ChildOptions own = opt;
    own.file_size_limit.reset();
    try {
        r = spawn_exec(exe,
                       {exe, "--gtest_filter=" + test, "--gtest_also_run_disabled_tests", "--gtest_color=no"},
                       environment({}, {{kRecordVar, record}}, "GTEST_"), "", own);
    } catch (...) {
        unlink(record.c_str());
        throw;
    }
    unlink(record.c_str());
    return r;
}

}  // namespace

ChildResult run_child(const std::function<int()>& fn, const ChildOptions& opt) {
    auto& rp = replay();
    if (rp.active && !rp.in_body) {
        if (const ChildResult* done = replayed(kChild)) return *done;
        rp.in_body = true;
        std::fflush(nullptr);
        dup2(rp.saved_out, 1);
        dup2(rp.saved_err, 2);
        if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) end_child(126);
        set_child_env(opt);
        child_body(fn);
    }
    auto& rec = recorder();
    std::unique_lock<std::mutex> lock(rec.m);
    Recorder* now = rp.in_body ? nullptr : recording();
    if (!now) {
        // Outside a test, in a process without OpenMP, or inside a child's
        // body (a fresh process image): fork.
        lock.unlock();
        return spawn(
            [&] {
                if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
                set_child_env(opt);
                child_body(fn);
            },
            opt);
    }
    ChildResult r = run_replayed(*now, opt);
    now->calls.push_back({kChild, r});
    return r;
}

ChildResult run_program(const std::string& path, const std::vector<std::string>& argv,
                        const ChildOptions& opt) {
    auto& rp = replay();
    if (rp.active && !rp.in_body) return *replayed(kProgram);
    ChildResult r = spawn_exec(path, argv, environment(opt.unset_env, opt.env), opt.cwd, opt);
    auto& rec = recorder();
    std::lock_guard<std::mutex> lock(rec.m);
    if (Recorder* now = rp.in_body ? nullptr : recording()) now->calls.push_back({kProgram, r});
    return r;
}

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(ShortPath) : TempDir(std::string("/tmp")) {}

TempDir::TempDir(const std::string& base) {
    auto& rp = replay();
    if (rp.active && !rp.in_body && rp.next_dir < rp.dirs.size()) {
        // The parent's directory; made again when the parent has removed it.
        path_ = rp.dirs[rp.next_dir++];
        owned_ = mkdir(path_.c_str(), 0700) == 0;
        return;
    }
    std::string tmpl = (std::filesystem::path(base) / "wemva-test-XXXXXX").string();
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (!mkdtemp(b.data())) throw std::runtime_error("mkdtemp failed");
    path_ = b.data();
    auto& rec = recorder();
    std::lock_guard<std::mutex> lock(rec.m);
    if (Recorder* now = rp.active ? nullptr : recording()) now->dirs.push_back(path_);
}

TempDir::~TempDir() {
    if (!owned_) return;
    if (!replay().active) {
        auto& rec = recorder();
        std::lock_guard<std::mutex> lock(rec.m);
        if (recording()) {
            rec.done.push_back(path_);
            return;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string shell_quote(const std::string& text) {
    std::string q = "'";
    for (const char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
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

std::map<std::string, std::string> files_in(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(dir))
        files[f.path().filename().string()] = read_file(f.path().string());
    return files;
}

std::map<std::string, std::string> files_in(const TempDir& dir) { return files_in(dir.path()); }

void preload(std::map<std::string, std::string>& env, const char* module) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto given = env.find("ASAN_OPTIONS");
    const std::string options = given != env.end() ? given->second : asan ? asan : "";
    env["LD_PRELOAD"] = module;
    env["ASAN_OPTIONS"] = (options.empty() ? "" : options + ":") + "verify_asan_link_order=0";
}

std::map<std::string, std::string> undated_files_in(const std::vector<std::pair<std::string, std::string>>& dirs) {
    std::map<std::string, std::string> all;
    for (const auto& [dir, prefix] : dirs)
        for (const auto& [name, bytes] : files_in(dir)) {
            std::string kept;
            for (std::size_t at = 0; at < bytes.size();) {
                std::size_t end = bytes.find('\n', at);
                end = end == std::string::npos ? bytes.size() : end + 1;
                const std::string line = bytes.substr(at, end - at);
                if (line.find(":   ") == std::string::npos) kept += line;
                at = end;
            }
            all[prefix + name] = kept;
        }
    return all;
}

long calls_of_a_run(const KilledAtEachCall& k, const std::string& count) {
    k.lay();
    const auto r = k.run({{"WEMVA_CALLS_TO", count}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string n = read_file(count);
    unlink(count.c_str());
    return n.empty() ? 0 : std::stol(n);
}

void kill_at_each_call(const KilledAtEachCall& k, const std::string& count,
                       const std::function<void(long, const std::map<std::string, std::string>&)>& check,
                       Shard shard) {
    const long calls = calls_of_a_run(k, count);
    EXPECT_GT(calls, 10);
    for (long call = shard.k + 1; call <= calls; call += shard.n) {
        SCOPED_TRACE("killed at call " + std::to_string(call));
        k.lay();
        const auto killed = k.run({{"WEMVA_KILL_CALL", std::to_string(call)}});
        ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
        const auto again = k.again ? k.again() : k.run({});
        ASSERT_EQ(again.status, 0) << again.err;
        check(call, k.state());
    }
}

std::string cannot_give_files_to(unsigned owner) {
    if (geteuid() != 0) return "the tests do not run as root: they cannot make files of other users";
    TempDir d;
    if (symlink("x", d.file("l").c_str()) != 0 || lchown(d.file("l").c_str(), owner, static_cast<gid_t>(-1)) != 0)
        return std::string("lchown to another user failed: ") + std::strerror(errno);
    return "";
}

bool obey_permissions(bool in_programs_started) {
    if (geteuid() != 0) return true;
    if (in_programs_started && prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE) != 0) return false;
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &head, caps) != 0) return false;
    caps[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    return syscall(SYS_capset, &head, caps) == 0;
}

}  // namespace testsupport

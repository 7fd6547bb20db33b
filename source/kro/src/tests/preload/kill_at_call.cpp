// Preloaded into a program by the tests (LD_PRELOAD): counts the calls that
// change files (a creation, write, truncation, sync, rename, link, removal, a
// directory made or removed, a copy of bytes) and, at the call numbered
// WEMVA_KILL_CALL, ends the process by SIGKILL before the call is made (with
// WEMVA_KILL_SIGNAL set, raises that signal there instead and, should the
// process live on, makes the call; with WEMVA_KILL_AFTER set too, an open
// numbered so raises it once made, as a signal coming while the kernel
// creates the file would); at the sync numbered WEMVA_FAIL_SYNC, fails
// it with EIO instead, and writes the path of its file to the file
// WEMVA_FAILED_TO; with WEMVA_FAIL_COMMIT set, a rename to a name ending in
// ".committed" fails with ENOSPC. The calls counted so far are written to the
// file WEMVA_CALLS_TO at each count. With WEMVA_LOG_TO set, each such call and
// each sync is appended to that file as a line: the call's kind and the full
// paths it names, tab separated (create, write, sync, syncdir, rename, link,
// unlink, mkdir, rmdir); an open that creates nothing is no "create". With
// WEMVA_SNAPSHOT_TO (a directory) set too, the bytes of each file synced are
// copied there at its sync, to a file named by the count of such copies, which
// ends its "sync" line as a third field: what a crash keeps of it; a file
// removed is linked there first (its "unlink" line's third field). At the sync
// numbered WEMVA_KILL_SYNC (every sync counts), SIGKILL before the sync; at
// the sync numbered WEMVA_FAULT_SYNC, a fault of the program instead (a
// write to a page it may not touch: SIGSEGV from the kernel, no core). With
// WEMVA_FIRST_CREATE_TO set, the number of the first call that creates a file
// other than the run's own (named before-run.*) is written to that file.
// With WEMVA_CREATES_TO set, the number of each open that creates a file is
// appended to that file, a line each. The
// calls themselves are made as system calls (no lookup of the library's own,
// which a sanitizer's runtime may be in the middle of).
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long g_calls = 0, g_syncs = 0;
// Calls are counted once the module is set up: a sanitizer's runtime makes
// some before (its report directory), when the environment cannot be read.
bool g_ready = false;

[[gnu::constructor]] void ready() { g_ready = true; }

long number(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : 0;
}

// text (n bytes) as the whole of the file the variable env names, if set.
void put(const char* env, const char* text, long n) {
    const char* to = std::getenv(env);
    if (!to || !*to) return;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd < 0) return;
    syscall(SYS_write, fd, text, static_cast<size_t>(n));
    syscall(SYS_close, fd);
}

void note() {
    char text[32];
    put("WEMVA_CALLS_TO", text, snprintf(text, sizeof text, "%ld\n", g_calls));
}

bool exists_at(int dir, const char* name) {
    struct stat st;
    return syscall(SYS_newfstatat, dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// An open of name under dir with flags, the call just counted: noted where
// it is the first that creates a file other than the run's own.
void note_first_create(int dir, const char* name, int flags) {
    static bool noted = false;
    const char* to = std::getenv("WEMVA_FIRST_CREATE_TO");
    if (noted || !g_ready || !to || !*to || !(flags & O_CREAT) || exists_at(dir, name)) return;
    const char* leaf = std::strrchr(name, '/');
    if (std::strncmp(leaf ? leaf + 1 : name, "before-run.", 11) == 0) return;
    noted = true;
    char text[32];
    put("WEMVA_FIRST_CREATE_TO", text, snprintf(text, sizeof text, "%ld\n", g_calls));
}

// SIGKILL, less what it leaves of the OpenMP runtime (libomp's registration
// of the process, /dev/shm/__KMP_REGISTERED_LIB_<pid>_<uid>, which would
// break a later process given the same pid): the tests kill hundreds.
[[noreturn]] void killed() {
    char name[96];
    snprintf(name, sizeof name, "/dev/shm/__KMP_REGISTERED_LIB_%ld_%ld", static_cast<long>(getpid()),
             static_cast<long>(getuid()));
    syscall(SYS_unlinkat, AT_FDCWD, name, 0);
    raise(SIGKILL);
    for (;;) pause();
}

// A fault of the process itself, as a bug in it would make one, dumping no
// core.
[[noreturn]] void fault() {
    prctl(PR_SET_DUMPABLE, 0);
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile char*>(page) = 1;
    for (;;) pause();
}

// The full path of fd, or of name under the directory dir (AT_FDCWD: the
// working directory).
std::string path_of(int dir, const char* name = nullptr) {
    if (name && name[0] == '/') return name;
    char link[64], path[4096];
    if (dir == AT_FDCWD) {
        if (!getcwd(path, sizeof path)) return name ? name : "";
    } else {
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        if (n < 0) return "";
        path[n] = '\0';
    }
    std::string full = path;
    if (name) {
        if (full != "/") full += '/';
        full += name;
    }
    return full;
}

// Whether a record is kept (paths are looked up only then).
bool logging() {
    const char* to = std::getenv("WEMVA_LOG_TO");
    return g_ready && to && *to;
}

// A line of the record: kind and the paths.
void log(const char* kind, const std::string& a, const std::string& b = {}) {
    const char* to = std::getenv("WEMVA_LOG_TO");
    std::string line = kind;
    line += '\t';
    line += a;
    if (!b.empty()) {
        line += '\t';
        line += b;
    }
    line += '\n';
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, to, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    syscall(SYS_write, fd, line.data(), line.size());
    syscall(SYS_close, fd);
}

// An open of name under dir with flags: logged as a creation where the name
// did not exist, as a write where it empties the file.
void log_open(int dir, const char* name, int flags) {
    if ((flags & O_CREAT) && !exists_at(dir, name)) log("create", path_of(dir, name));
    else if (flags & O_TRUNC) log("write", path_of(dir, name));
}

// The bytes of fd copied to a new file of the directory WEMVA_SNAPSHOT_TO:
// its path, or "" when no such directory is set or the copy fails.
std::string snapshot(int fd) {
    static long copies = 0;
    const char* dir = std::getenv("WEMVA_SNAPSHOT_TO");
    if (!dir || !*dir) return {};
    const std::string to = std::string(dir) + "/" + std::to_string(++copies);
    // fd may be open for writing alone: read the file through a new open.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int in = static_cast<int>(syscall(SYS_openat, AT_FDCWD, self, O_RDONLY | O_CLOEXEC));
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int out = static_cast<int>(syscall(SYS_openat, AT_FDCWD, to.c_str(), flags, 0644));
    if (out < 0) {
        if (in >= 0) syscall(SYS_close, in);
        return {};
    }
    char piece[65536];
    bool whole = true;
    for (off_t at = 0;;) {
        const ssize_t n = syscall(SYS_pread64, in >= 0 ? in : fd, piece, sizeof piece, at);
        if (n <= 0) {
            whole = n == 0;
            break;
        }
        whole = syscall(SYS_write, out, piece, static_cast<size_t>(n)) == n;
        if (!whole) break;
        at += n;
    }
    syscall(SYS_close, out);
    if (in >= 0) syscall(SYS_close, in);
    return whole ? to : std::string();
}

// The file name under dir linked into the directory WEMVA_SNAPSHOT_TO
// before it is removed: the link's path, or "".
std::string kept_link(int dir, const char* name) {
    static long links = 0;
    const char* to = std::getenv("WEMVA_SNAPSHOT_TO");
    if (!to || !*to) return {};
    const std::string link = std::string(to) + "/removed." + std::to_string(++links);
    return syscall(SYS_linkat, dir, name, AT_FDCWD, link.c_str(), 0) == 0 ? link : std::string();
}

void log_sync(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) log("syncdir", path_of(fd));
    else log("sync", path_of(fd), snapshot(fd));
}

// A signal to raise once the call now made returns.
int g_after = 0;

// One call that changes a file: SIGKILL when it is the one named.
void counted(bool can_wait = false) {
    if (!g_ready) return;
    ++g_calls;
    note();
    if (g_calls != number("WEMVA_KILL_CALL")) return;
    const long sig = number("WEMVA_KILL_SIGNAL");
    if (sig && can_wait && number("WEMVA_KILL_AFTER")) g_after = static_cast<int>(sig);
    else if (sig) raise(static_cast<int>(sig));
    else killed();
}

// The open just counted, now made (fd): its creation noted, the signal
// waiting for it raised.
int opened(int fd, bool created) {
    if (created && fd >= 0) {
        const char* to = std::getenv("WEMVA_CREATES_TO");
        char text[32];
        const int n = snprintf(text, sizeof text, "%ld\n", g_calls);
        const int out = to && *to ? static_cast<int>(syscall(SYS_openat, AT_FDCWD, to,
                                                             O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644))
                                  : -1;
        if (out >= 0) {
            syscall(SYS_write, out, text, static_cast<size_t>(n));
            syscall(SYS_close, out);
        }
    }
    if (const int sig = g_after) {
        g_after = 0;
        raise(sig);
    }
    return fd;
}

// A sync of fd: true when it is to fail (its path noted).
bool sync_fails(int fd) {
    counted();
    if (!g_ready) return false;
    if (++g_syncs == number("WEMVA_KILL_SYNC")) killed();
    if (g_syncs == number("WEMVA_FAULT_SYNC")) fault();
    if (g_syncs != number("WEMVA_FAIL_SYNC")) return false;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
        path[n] = '\n';
        put("WEMVA_FAILED_TO", path, n + 1);
    }
    return true;
}

// A rename to to: true when it is to fail.
bool commit_fails(const char* to) {
    const std::size_t n = std::strlen(to);
    const char* fail = std::getenv("WEMVA_FAIL_COMMIT");
    return fail && *fail && n >= 10 && std::strcmp(to + n - 10, ".committed") == 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (!(flags & (O_CREAT | O_TRUNC))) return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
    const bool creates = g_ready && (flags & O_CREAT) && !exists_at(AT_FDCWD, path);
    counted(true);
    note_first_create(AT_FDCWD, path, flags);
    if (logging()) log_open(AT_FDCWD, path, flags);
    return opened(static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode)), creates);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (!(flags & (O_CREAT | O_TRUNC))) return static_cast<int>(syscall(SYS_openat, dir, path, flags, mode));
    const bool creates = g_ready && (flags & O_CREAT) && !exists_at(dir, path);
    counted(true);
    note_first_create(dir, path, flags);
    if (logging()) log_open(dir, path, flags);
    return opened(static_cast<int>(syscall(SYS_openat, dir, path, flags, mode)), creates);
}

ssize_t write(int fd, const void* buf, size_t count) {
    struct stat st;
    if (fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        counted();
        if (logging()) log("write", path_of(fd));
    }
    return syscall(SYS_write, fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t at) {
    counted();
    if (logging()) log("write", path_of(fd));
    return syscall(SYS_pwrite64, fd, buf, count, at);
}

ssize_t copy_file_range(int in, off64_t* from, int out, off64_t* to, size_t len, unsigned flags) {
    counted();
    if (logging()) log("write", path_of(out));
    return syscall(SYS_copy_file_range, in, from, out, to, len, flags);
}

int ftruncate(int fd, off_t length) {
    counted();
    if (logging()) log("write", path_of(fd));
    return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

int fsync(int fd) {
    if (logging()) log_sync(fd);
    if (sync_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
    if (logging()) log_sync(fd);
    if (sync_fails(fd)) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

int rename(const char* from, const char* to) {
    counted();
    if (logging()) log("rename", path_of(AT_FDCWD, from), path_of(AT_FDCWD, to));
    if (commit_fails(to)) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
    counted();
    if (logging()) log("rename", path_of(fd1, from), path_of(fd2, to));
    if (commit_fails(to)) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat2, fd1, from, fd2, to, 0));
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
    counted();
    if (logging()) log("rename", path_of(fd1, from), path_of(fd2, to));
    if (commit_fails(to)) {
        errno = ENOSPC;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat2, fd1, from, fd2, to, flags));
}

int unlinkat(int dir, const char* path, int flags) {
    counted();
    if (logging()) {
        if (flags & AT_REMOVEDIR) log("rmdir", path_of(dir, path));
        else log("unlink", path_of(dir, path), kept_link(dir, path));
    }
    return static_cast<int>(syscall(SYS_unlinkat, dir, path, flags));
}

int unlink(const char* path) { return unlinkat(AT_FDCWD, path, 0); }

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
    counted();
    if (logging()) log("link", path_of(fd1, from), path_of(fd2, to));
    return static_cast<int>(syscall(SYS_linkat, fd1, from, fd2, to, flags));
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

int mkdir(const char* path, mode_t mode) {
    counted();
    if (logging()) log("mkdir", path_of(AT_FDCWD, path));
    return static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

int rmdir(const char* path) {
    counted();
    if (logging()) log("rmdir", path_of(AT_FDCWD, path));
    return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

// The 64-bit names are the same calls here.
[[gnu::alias("open")]] int open64(const char* path, int flags, ...);
[[gnu::alias("openat")]] int openat64(int dir, const char* path, int flags, ...);
[[gnu::alias("pwrite")]] ssize_t pwrite64(int fd, const void* buf, size_t count, off_t at);
[[gnu::alias("ftruncate")]] int ftruncate64(int fd, off_t length);

}  // extern "C"

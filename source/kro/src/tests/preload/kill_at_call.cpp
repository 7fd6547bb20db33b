// Preloaded into a program by the tests (LD_PRELOAD): counts the calls that
// change files (a creation, write, truncation, sync, rename, removal, a
// directory made or removed, a copy of bytes) and, at the call numbered
// WEMVA_KILL_CALL, ends the process by SIGKILL before the call is made; at
// the sync numbered WEMVA_FAIL_SYNC, fails it with EIO instead, and writes
// the path of its file to the file WEMVA_FAILED_TO; with WEMVA_FAIL_COMMIT
// set, a rename to a name ending in ".committed" fails with ENOSPC. The
// calls counted so far are written to the file WEMVA_CALLS_TO at each
// count.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

long g_calls = 0, g_syncs = 0;

long number(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : 0;
}

void note() {
    const char* to = std::getenv("WEMVA_CALLS_TO");
    if (!to || !*to) return;
    using open_fn = int (*)(const char*, int, ...);
    static const auto real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    using write_fn = ssize_t (*)(int, const void*, size_t);
    static const auto real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    const int fd = real_open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char text[32];
    const int n = snprintf(text, sizeof text, "%ld\n", g_calls);
    if (real_write(fd, text, static_cast<size_t>(n)) < 0) {
    }
    close(fd);
}

// One call that changes a file: SIGKILL when it is the one named.
void counted() {
    ++g_calls;
    note();
    if (g_calls == number("WEMVA_KILL_CALL")) raise(SIGKILL);
}

// A sync of fd: true when it is to fail (its path noted).
bool sync_fails(int fd) {
    counted();
    if (++g_syncs != number("WEMVA_FAIL_SYNC")) return false;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    const char* to = std::getenv("WEMVA_FAILED_TO");
    if (n > 0 && to && *to) {
        path[n] = '\n';
        using open_fn = int (*)(const char*, int, ...);
        static const auto real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
        using write_fn = ssize_t (*)(int, const void*, size_t);
        static const auto real_write = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
        const int out = real_open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0 && real_write(out, path, static_cast<size_t>(n + 1)) < 0) {
        }
        if (out >= 0) close(out);
    }
    return true;
}

// A rename to to: true when it is to fail.
bool commit_fails(const char* to) {
    const std::size_t n = std::strlen(to);
    const char* fail = std::getenv("WEMVA_FAIL_COMMIT");
    return fail && *fail && n >= 10 && std::strcmp(to + n - 10, ".committed") == 0;
}

template <class Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (flags & (O_CREAT | O_TRUNC)) counted();
    static const auto fn = real<int (*)(const char*, int, ...)>("open");
    return fn(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (flags & (O_CREAT | O_TRUNC)) counted();
    static const auto fn = real<int (*)(const char*, int, ...)>("open64");
    return fn(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (flags & (O_CREAT | O_TRUNC)) counted();
    static const auto fn = real<int (*)(int, const char*, int, ...)>("openat");
    return fn(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    if (flags & (O_CREAT | O_TRUNC)) counted();
    static const auto fn = real<int (*)(int, const char*, int, ...)>("openat64");
    return fn(dir, path, flags, mode);
}

ssize_t write(int fd, const void* buf, size_t count) {
    struct stat st;
    if (fd > 2 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) counted();
    static const auto fn = real<ssize_t (*)(int, const void*, size_t)>("write");
    return fn(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t at) {
    counted();
    static const auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    return fn(fd, buf, count, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t at) {
    counted();
    static const auto fn = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64");
    return fn(fd, buf, count, at);
}

ssize_t copy_file_range(int in, off64_t* from, int out, off64_t* to, size_t len, unsigned flags) {
    counted();
    static const auto fn = real<ssize_t (*)(int, off64_t*, int, off64_t*, size_t, unsigned)>("copy_file_range");
    return fn(in, from, out, to, len, flags);
}

int ftruncate(int fd, off_t length) {
    counted();
    static const auto fn = real<int (*)(int, off_t)>("ftruncate");
    return fn(fd, length);
}

int ftruncate64(int fd, off_t length) {
    counted();
    static const auto fn = real<int (*)(int, off_t)>("ftruncate64");
    return fn(fd, length);
}

int fsync(int fd) {
    if (sync_fails(fd)) {
        errno = EIO;
        return -1;
    }
    static const auto fn = real<int (*)(int)>("fsync");
    return fn(fd);
}

int fdatasync(int fd) {
    if (sync_fails(fd)) {
        errno = EIO;
        return -1;
    }
    static const auto fn = real<int (*)(int)>("fdatasync");
    return fn(fd);
}

int rename(const char* from, const char* to) {
    counted();
    if (commit_fails(to)) {
        errno = ENOSPC;
        return -1;
    }
    static const auto fn = real<int (*)(const char*, const char*)>("rename");
    return fn(from, to);
}

int renameat(int fd1, const char* from, int fd2, const char* to) {
    counted();
    if (commit_fails(to)) {
        errno = ENOSPC;
        return -1;
    }
    static const auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
    return fn(fd1, from, fd2, to);
}

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
    counted();
    if (commit_fails(to)) {
        errno = ENOSPC;
        return -1;
    }
    static const auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return fn(fd1, from, fd2, to, flags);
}

int unlink(const char* path) {
    counted();
    static const auto fn = real<int (*)(const char*)>("unlink");
    return fn(path);
}

int unlinkat(int dir, const char* path, int flags) {
    counted();
    static const auto fn = real<int (*)(int, const char*, int)>("unlinkat");
    return fn(dir, path, flags);
}

int mkdir(const char* path, mode_t mode) {
    counted();
    static const auto fn = real<int (*)(const char*, mode_t)>("mkdir");
    return fn(path, mode);
}

int rmdir(const char* path) {
    counted();
    static const auto fn = real<int (*)(const char*)>("rmdir");
    return fn(path);
}

}  // extern "C"

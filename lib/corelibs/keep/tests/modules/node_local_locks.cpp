// Preloaded into a program by the tests (LD_PRELOAD): locks that hold on
// one node only, as an NFS mount with "nolock" keeps them. Every lock of a
// file is granted (F_OFD_SETLK, F_SETLK and their waiting forms, flock) and
// none is ever in the way (F_OFD_GETLK, F_GETLK report F_UNLCK), whoever
// holds it. /proc/self/mountinfo, opened by open, openat or fopen, is the
// file WEMVA_MOUNTINFO names instead (where that is set): the mounts the
// test makes the program see. Each lock and each mount table shown is noted
// (place_notes.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lock_calls.h"
#include "place_notes.h"

namespace {

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// path, or the file shown in its place.
const char* shown(const char* path) {
    const char* instead = std::getenv("WEMVA_MOUNTINFO");
    if (!instead || !*instead || !path) return path;
    if (std::strcmp(path, "/proc/self/mountinfo") != 0 && std::strcmp(path, "/proc/thread-self/mountinfo") != 0)
        return path;
    place_note("mountinfo shown\n");
    return instead;
}

mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

}  // namespace

int through(int fd, int cmd, void* arg) {
    if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_GETLK ||
        cmd == F_GETLK)
        place_note("lock granted\n");
    if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_SETLK || cmd == F_SETLKW) return 0;
    if (cmd == F_OFD_GETLK || cmd == F_GETLK) {
        static_cast<struct flock*>(arg)->l_type = F_UNLCK;
        return 0;
    }
    return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
}

extern "C" {

int flock(int, int) { return 0; }

int open(const char* path, int flags, ...) {
    using fn = int (*)(const char*, int, ...);
    static const auto real = next<fn>("open");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return real(shown(path), flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    using fn = int (*)(int, const char*, int, ...);
    static const auto real = next<fn>("openat");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    return real(dir, shown(path), flags, mode);
}

FILE* fopen(const char* path, const char* how) {
    using fn = FILE* (*)(const char*, const char*);
    static const auto real = next<fn>("fopen");
    return real(shown(path), how);
}

[[gnu::alias("open")]] int open64(const char* path, int flags, ...);
[[gnu::alias("openat")]] int openat64(int dir, const char* path, int flags, ...);
[[gnu::alias("fopen")]] FILE* fopen64(const char* path, const char* how);
}

// Preloaded into a program by the tests (LD_PRELOAD): every lock of a whole
// file (F_OFD_SETLK, F_OFD_GETLK, F_SETLK, F_GETLK and their waiting forms)
// fails with the error WEMVA_LOCKS_FAIL_WITH names: ENOLCK (the default: an
// NFS mount without its lock service), ENOSYS or EINVAL; every other fcntl
// is the system's.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool a_lock(int cmd) {
    return cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK || cmd == F_SETLK || cmd == F_SETLKW ||
           cmd == F_GETLK;
}

int failure() {
    const char* with = std::getenv("WEMVA_LOCKS_FAIL_WITH");
    if (with && std::strcmp(with, "ENOSYS") == 0) return ENOSYS;
    if (with && std::strcmp(with, "EINVAL") == 0) return EINVAL;
    return ENOLCK;
}

// fcntl's third argument, where it has one, is a word: a number or a pointer.
int call(int fd, int cmd, va_list ap) {
    void* arg = va_arg(ap, void*);
    if (a_lock(cmd)) {
        errno = failure();
        return -1;
    }
    return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
}

}  // namespace

extern "C" {

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    const int r = call(fd, cmd, ap);
    va_end(ap);
    return r;
}

int fcntl64(int fd, int cmd, ...) __attribute__((alias("fcntl")));
}

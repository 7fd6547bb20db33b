// Preloaded into a program by the tests (LD_PRELOAD): every record lock
// (F_SETLK, F_SETLKW, F_GETLK and their open-file-description forms) fails
// with ENOLCK, as on NFS without its lock service. Every other fcntl is made
// as a system call.
#include <fcntl.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

extern "C" int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    switch (cmd) {
        case F_SETLK:
        case F_SETLKW:
        case F_GETLK:
        case F_OFD_SETLK:
        case F_OFD_SETLKW:
        case F_OFD_GETLK:
            errno = ENOLCK;
            return -1;
        default:
            return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
    }
}

extern "C" int fcntl64(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return fcntl(fd, cmd, arg);
}

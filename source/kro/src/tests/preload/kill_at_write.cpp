// Preloaded into a program by the tests (LD_PRELOAD): the first write to the
// file WEMVA_KILL_AT names writes half of its bytes, then SIGKILL ends the
// process, as a batch system's hard limit would.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
    using write_fn = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    const char* at = std::getenv("WEMVA_KILL_AT");
    struct stat mine, killed;
    if (at && count > 1 && fstat(fd, &mine) == 0 && stat(at, &killed) == 0 && mine.st_dev == killed.st_dev &&
        mine.st_ino == killed.st_ino) {
        if (real(fd, buf, count / 2) >= 0) fsync(fd);
        raise(SIGKILL);
    }
    return real(fd, buf, count);
}

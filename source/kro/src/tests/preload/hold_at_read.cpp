// Preloaded into a program by the tests (LD_PRELOAD): the run is held at its
// first read from the file WEMVA_HOLD_AT names, and the shell command of
// WEMVA_HOLD_RUN runs there, once, before the read goes on. The command runs
// without this module.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void hold_at(int fd) {
    const char* at = std::getenv("WEMVA_HOLD_AT");
    if (!at) return;
    struct stat mine, held;
    if (fstat(fd, &mine) != 0 || stat(at, &held) != 0 || mine.st_dev != held.st_dev || mine.st_ino != held.st_ino)
        return;
    const char* command = std::getenv("WEMVA_HOLD_RUN");
    const std::string run = command ? command : "";
    unsetenv("WEMVA_HOLD_AT");
    unsetenv("WEMVA_HOLD_RUN");
    unsetenv("LD_PRELOAD");
    // The command reports by its own files.
    [[maybe_unused]] const int status = std::system(run.c_str());
}

}  // namespace

extern "C" ssize_t read(int fd, void* buf, size_t count) {
    using read_fn = ssize_t (*)(int, void*, size_t);
    static const auto real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    hold_at(fd);
    return real(fd, buf, count);
}

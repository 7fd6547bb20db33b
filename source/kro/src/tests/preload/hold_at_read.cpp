// Preloaded into a program by the tests (LD_PRELOAD): the run is held at its
// first read from the file WEMVA_HOLD_AT names or, with
// WEMVA_HOLD_AT_COMMIT=K set, at the K-th call that names or removes a file
// (rename, link, unlink), counted from its commit's rename (to a name ending
// ".committed"); the shell command of WEMVA_HOLD_RUN runs there, once,
// before the call goes on. The command runs without this module.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void hold() {
    const char* command = std::getenv("WEMVA_HOLD_RUN");
    const std::string run = command ? command : "";
    unsetenv("WEMVA_HOLD_AT");
    unsetenv("WEMVA_HOLD_AT_COMMIT");
    unsetenv("WEMVA_HOLD_RUN");
    unsetenv("LD_PRELOAD");
    // The command reports by its own files.
    [[maybe_unused]] const int status = std::system(run.c_str());
}

void hold_at(int fd) {
    const char* at = std::getenv("WEMVA_HOLD_AT");
    if (!at) return;
    struct stat mine, held;
    if (fstat(fd, &mine) != 0 || stat(at, &held) != 0 || mine.st_dev != held.st_dev || mine.st_ino != held.st_ino)
        return;
    hold();
}

// A call that names or removes a file, to the name to (or none).
void naming(const char* to) {
    static long calls = 0;
    const char* at = std::getenv("WEMVA_HOLD_AT_COMMIT");
    if (!at || (calls == 0 && !(to && std::string_view(to).ends_with(".committed")))) return;
    if (++calls == std::atol(at)) hold();
}

template <typename Fn>
Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t count) {
    static const auto fn = real<ssize_t (*)(int, void*, size_t)>("read");
    hold_at(fd);
    return fn(fd, buf, count);
}

int rename(const char* from, const char* to) {
    static const auto fn = real<int (*)(const char*, const char*)>("rename");
    naming(to);
    return fn(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    static const auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
    naming(to);
    return fn(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    static const auto fn = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    naming(to);
    return fn(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    static const auto fn = real<int (*)(const char*, const char*)>("link");
    naming(to);
    return fn(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    static const auto fn = real<int (*)(int, const char*, int, const char*, int)>("linkat");
    naming(to);
    return fn(from_dir, from, to_dir, to, flags);
}

int unlink(const char* path) {
    static const auto fn = real<int (*)(const char*)>("unlink");
    naming(nullptr);
    return fn(path);
}

int unlinkat(int dir, const char* path, int flags) {
    static const auto fn = real<int (*)(int, const char*, int)>("unlinkat");
    naming(nullptr);
    return fn(dir, path, flags);
}

}  // extern "C"

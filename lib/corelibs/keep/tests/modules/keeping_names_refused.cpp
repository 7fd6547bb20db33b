// Preloaded into a program by the tests (LD_PRELOAD): the naming calls
// listed in WEMVA_NAMES_REFUSED (words of "renameat2 linkat unlinkat") fail
// as file systems fail them: renameat2 with a flag EINVAL (NFS, FUSE,
// CephFS), linkat EPERM (sshfs, some FUSE), unlinkat EIO. Each refusal is
// said in a line on standard error ("renameat2 refused"), so a test sees
// that the call was made and refused; every other call is the system's.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Whether call is listed; if so, said and errno set to e.
bool refused(const char* call, int e) {
    const char* list = getenv("WEMVA_NAMES_REFUSED");
    const std::size_t n = strlen(call);
    for (const char* at = list; at && (at = strstr(at, call)) != nullptr; at += n) {
        const bool starts = at == list || at[-1] == ' ' || at[-1] == ',';
        if (starts && (at[n] == '\0' || at[n] == ' ' || at[n] == ',')) {
            char line[64];
            const int len = snprintf(line, sizeof line, "%s refused\n", call);
            if (write(STDERR_FILENO, line, static_cast<std::size_t>(len)) < 0) {
            }
            errno = e;
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

int renameat2(int olddir, const char* oldpath, int newdir, const char* newpath, unsigned int flags) noexcept {
    if (flags != 0 && refused("renameat2", EINVAL)) return -1;
    return static_cast<int>(syscall(SYS_renameat2, olddir, oldpath, newdir, newpath, flags));
}

int linkat(int olddir, const char* oldpath, int newdir, const char* newpath, int flags) noexcept {
    if (refused("linkat", EPERM)) return -1;
    return static_cast<int>(syscall(SYS_linkat, olddir, oldpath, newdir, newpath, flags));
}

int unlinkat(int dir, const char* path, int flags) noexcept {
    if (refused("unlinkat", EIO)) return -1;
    return static_cast<int>(syscall(SYS_unlinkat, dir, path, flags));
}
}

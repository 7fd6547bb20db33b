// Preloaded into a program by the tests (LD_PRELOAD), before kill_at_call:
// renameat2 with any flag fails with EINVAL, as on the NFS client, FUSE and
// CephFS; a rename without flags is the next module's. With WEMVA_NO_LINKS
// set, link and linkat fail with EPERM too, as on sshfs. Each refusal is
// noted (place_notes.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "place_notes.h"

namespace {

template <typename Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

bool no_links() {
    const char* v = std::getenv("WEMVA_NO_LINKS");
    return v && *v;
}

}  // namespace

extern "C" {

int renameat2(int fd1, const char* from, int fd2, const char* to, unsigned flags) {
    using fn = int (*)(int, const char*, int, const char*, unsigned);
    static const auto real = next<fn>("renameat2");
    if (flags != 0) {
        place_note("rename flags refused\n");
        errno = EINVAL;
        return -1;
    }
    return real(fd1, from, fd2, to, flags);
}

int linkat(int fd1, const char* from, int fd2, const char* to, int flags) {
    using fn = int (*)(int, const char*, int, const char*, int);
    static const auto real = next<fn>("linkat");
    if (no_links()) {
        place_note("link refused\n");
        errno = EPERM;
        return -1;
    }
    return real(fd1, from, fd2, to, flags);
}

int link(const char* from, const char* to) { return linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }

}  // extern "C"

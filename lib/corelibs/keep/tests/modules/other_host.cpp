// Preloaded into a program by the tests (LD_PRELOAD): with WEMVA_HOST_NAME
// set, the program runs as if on the host of that name (gethostname and
// uname's node name), as a run on another node of a cluster would.
#include <dlfcn.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* host() {
    const char* name = std::getenv("WEMVA_HOST_NAME");
    return name && *name ? name : nullptr;
}

}  // namespace

extern "C" {

int gethostname(char* name, size_t len) {
    using fn = int (*)(char*, size_t);
    static const auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "gethostname"));
    const char* h = host();
    if (!h) return real(name, len);
    if (std::strlen(h) >= len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(name, h);
    return 0;
}

int uname(struct utsname* u) {
    using fn = int (*)(struct utsname*);
    static const auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "uname"));
    const int r = real(u);
    if (r == 0 && host()) {
        std::strncpy(u->nodename, host(), sizeof u->nodename - 1);
        u->nodename[sizeof u->nodename - 1] = '\0';
    }
    return r;
}
}

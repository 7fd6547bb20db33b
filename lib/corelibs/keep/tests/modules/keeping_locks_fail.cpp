// Preloaded into a program by the tests (LD_PRELOAD): every lock of a file
// (F_OFD_SETLK, F_OFD_GETLK, F_SETLK, F_GETLK and their waiting forms, and
// flock) fails, with the error WEMVA_LOCKS_FAIL_WITH names: ENOLCK (the
// default: an NFS mount without its lock service), ENOSYS or EINVAL (file
// systems that keep no locks), each noted (place_notes.h). Every other fcntl
// is the system's.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lock_calls.h"
#include "place_notes.h"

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

}  // namespace

int through(int fd, int cmd, void* arg) {
    if (a_lock(cmd)) {
        place_note("lock failed\n");
        errno = failure();
        return -1;
    }
    return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
}

extern "C" int flock(int, int) {
    place_note("lock failed\n");
    errno = failure();
    return -1;
}

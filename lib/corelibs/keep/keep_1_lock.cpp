/*
 * Requests go to fcntl without blocking, so the only waiting is the polling loop in take_within.
 */
#include "keep_1_lock.h"

#include <cerrno>
#include <ctime>

namespace vaklock {

namespace {

struct flock part(short type, off_t start, off_t len) {
    // The zeroed l_pid matters: the kernel refuses open file description lock commands with EINVAL
    // otherwise.
    struct flock f {};
    f.l_type = type;
    f.l_whence = SEEK_SET;
    f.l_start = start;
    f.l_len = len;
    return f;
}

}  // namespace

Got take(int fd, short type) { return take_part(fd, type, 0, 0); }

Got take_part(int fd, short type, off_t start, off_t len) {
    struct flock f = part(type, start, len);
    if (fcntl(fd, F_OFD_SETLK, &f) == 0) return Got::taken;
    return errno == EAGAIN || errno == EACCES ? Got::held : Got::failed;
}

Got take_within(int fd, short type, double seconds) {
    constexpr long kStepNs = 5000000;
    // One second gives 200 pauses and up to 201 tries; under 5 ms leaves a single try.
    const long steps = static_cast<long>(seconds * 1e9 / kStepNs);
    for (long i = 0;; ++i) {
        const Got got = take(fd, type);
        if (got != Got::held || i >= steps) return got;
        const timespec step{0, kStepNs};
        nanosleep(&step, nullptr);
    }
}

short in_the_way(int fd, short type) { return lock_in_the_way(fd, type).l_type; }

struct flock lock_in_the_way(int fd, short type) {
    struct flock f = part(type, 0, 0);
    // After an error f still holds the type asked for, which would read as another's lock.
    if (fcntl(fd, F_OFD_GETLK, &f) != 0) f.l_type = F_UNLCK;
    return f;
}

}  // namespace vaklock

/*
 * Takes and queries open file description locks over a whole file, without waiting or by trying
 * again in short steps.
 */
#include "vak_lock.h"

#include <cerrno>
#include <ctime>

namespace vaklock {

namespace {

struct flock whole(short type) {
    // Start and length stay 0, which means the whole file however far it grows.
    struct flock f {};
    f.l_type = type;
    f.l_whence = SEEK_SET;
    return f;
}

}  // namespace

Got take(int fd, short type) {
    struct flock f = whole(type);
    if (fcntl(fd, F_OFD_SETLK, &f) == 0) return Got::taken;
    return errno == EAGAIN || errno == EACCES ? Got::held : Got::failed;
}

Got take_within(int fd, short type, double seconds) {
    constexpr long kStepNs = 5000000;
    // One second makes 200 steps of 5 ms, so up to 201 tries.
    const long steps = static_cast<long>(seconds * 1e9 / kStepNs);
    for (long i = 0;; ++i) {
        const Got got = take(fd, type);
        if (got != Got::held || i >= steps) return got;
        const timespec step{0, kStepNs};
        nanosleep(&step, nullptr);
    }
}

short in_the_way(int fd, short type) {
    struct flock f = whole(type);
    // F_UNLCK means that nothing conflicts, or that the query itself failed.
    return fcntl(fd, F_OFD_GETLK, &f) == 0 ? f.l_type : static_cast<short>(F_UNLCK);
}

}  // namespace vaklock

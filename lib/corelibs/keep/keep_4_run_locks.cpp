#include "keep_4_run_locks.h"

#include <cerrno>
#include <map>
#include <fcntl.h>
#include <unistd.h>

#include "keep_1_lock.h"
#include "keep_4_journal_life.h"

namespace vakkeep::locks {

namespace {

using Key = std::pair<dev_t, ino_t>;

struct Held {
    int fd;
    std::string name;
};

struct State {
    std::map<Key, Held> writes;
    // The shared lock of each file the run reads (given up for the write
    // lock where the run writes it too).
    std::map<Key, int> reads;
};
State g;

Key key_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A lock of type on a descriptor of its own for fd's file: -1 with the
// outcome where another run holds it. Where the lock fails, the descriptor
// is kept all the same (the file is the run's, unlocked).
int lock_dup(int fd, short type, Took& took) {
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
        took = Took::no_fd;
        return -1;
    }
    using vakjournal::Holds;
    const Holds holds = vakjournal::holder_of(held, type, vakjournal::Wait::no);
    if (holds == Holds::nobody || holds == Holds::cannot_tell) {
        took = holds == Holds::nobody ? Took::taken : Took::failed;
        return held;
    }
    const int e = errno;
    took = holds == Holds::reader ? Took::by_reader : Took::by_writer;
    close(held);
    errno = e;
    return -1;
}

}  // namespace

Took write(const struct stat& st, int fd, const std::string& name) {
    const Key k = key_of(st);
    if (g.writes.count(k)) return Took::mine;
    if (const auto it = g.reads.find(k); it != g.reads.end()) {
        // Unlocked, not just closed: the input's stream shares its lock.
        vaklock::take(it->second, F_UNLCK);
        close(it->second);
        g.reads.erase(it);
    }
    Took took;
    const int held = lock_dup(fd, F_WRLCK, took);
    if (held >= 0) g.writes[k] = {held, name};
    return took;
}

Took read(const struct stat& st, int fd) {
    const Key k = key_of(st);
    if (g.writes.count(k) || g.reads.count(k)) return Took::mine;
    Took took;
    const int held = lock_dup(fd, F_RDLCK, took);
    if (held >= 0) g.reads[k] = held;
    return took;
}

bool holds(dev_t dev, ino_t ino) { return g.writes.count({dev, ino}) + g.reads.count({dev, ino}) > 0; }

std::pair<int, const std::string*> written(dev_t dev, ino_t ino) {
    const auto it = g.writes.find({dev, ino});
    if (it == g.writes.end()) return {-1, nullptr};
    return {it->second.fd, &it->second.name};
}

}  // namespace vakkeep::locks

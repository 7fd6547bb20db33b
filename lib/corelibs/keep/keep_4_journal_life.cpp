#include "keep_4_journal_life.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>
#include <fcntl.h>

#include "keep_3_journal_format.h"

namespace vakjournal {

namespace {

// The bytes a live run holds of its journal, from its start.
constexpr off_t kLifeBytes = 1;

// How often a lock let go between the take and the look is taken again
// before its holders count as runs putting it right.
constexpr int kTries = 100;

bool live_run(const struct flock& held) {
    return held.l_type == F_WRLCK && held.l_start == 0 && held.l_len == kLifeBytes;
}

// The run the header of the journal open on fd names; unknown where its
// first line is not whole.
vakrunid::RunId run_of(int fd) {
    char buf[1024];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    const std::string_view text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    const auto header = header_of(text.substr(0, end));
    return header ? header->run : vakrunid::RunId{};
}

// The probe found that locks fail on the file system of fd (errno: the
// error it met): no lock there is tried, it would fail alike.
bool locks_fail(int fd) {
    const vakfsprobe::Answers* a = vakfsprobe::known(fd);
    if (!a || !a->probed || a->lock_error == 0) return false;
    errno = a->lock_error;
    return true;
}

// run is listed in kGoneRuns.
bool listed_gone(std::string_view run) {
    const char* list = std::getenv(kGoneRuns);
    if (run.empty() || !list) return false;
    for (std::string_view rest(list);;) {
        const std::size_t comma = rest.find(',');
        if (rest.substr(0, comma) == run) return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

Life told(vaklock::Got got, vakfsprobe::Reach reach, vakrunid::Alive alive, bool listed) {
    using vakfsprobe::Reach;
    using vakrunid::Alive;
    // A process of this host with the run's pid and start time is the run,
    // whatever its lock says: the lock may not reach here.
    if (got == vaklock::Got::held || alive == Alive::live) return Life::live;
    // A lock not held tells a dead run only where every process that can
    // write the journal would hold it here: on a cluster's file system, on
    // one of this host's own a run of this host.
    const bool reaches = reach == Reach::cluster || (reach == Reach::host && alive != Alive::other_host);
    if (got == vaklock::Got::taken && reaches) return Life::dead;
    return alive == Alive::dead || listed ? Life::dead : Life::cannot_be_told;
}

Holds holder_of(int fd, short type, Wait wait) {
    const vaklock::Got got = locks_fail(fd) ? vaklock::Got::failed
                                            : vaklock::take_within(fd, type, wait == Wait::bounded ? kPutRightWait : 0);
    if (got == vaklock::Got::taken) return Holds::nobody;
    if (got == vaklock::Got::failed) return Holds::cannot_tell;
    const int err = errno;
    const Holds holds = vaklock::in_the_way(fd, F_WRLCK) == F_RDLCK ? Holds::reader : Holds::writer;
    errno = err;
    return holds;
}

Life life_of(int fd, short type, Of of, Wait wait, std::string_view run) {
    if (of == Of::file) {
        const Holds holds = holder_of(fd, type, wait);
        return holds == Holds::nobody ? Life::dead : holds == Holds::cannot_tell ? Life::cannot_be_told : Life::live;
    }
    for (int tries = 1;; ++tries) {
        vaklock::Got got = locks_fail(fd) ? vaklock::Got::failed : vaklock::take(fd, type);
        if (got == vaklock::Got::held) {
            const struct flock held = vaklock::lock_in_the_way(fd, type);
            if (live_run(held)) return Life::live;
            // Runs that keep taking and letting it go look at it or put it
            // right: never a live run.
            if (held.l_type == F_UNLCK && tries < kTries) continue;
            if (wait == Wait::no) return Life::being_put_right;
            got = vaklock::take_within(fd, type, kPutRightWait);
            if (got == vaklock::Got::held) return Life::being_put_right;
        }
        const int err = got == vaklock::Got::failed ? errno : 0;
        const auto reach = got == vaklock::Got::taken ? vakfsprobe::of(fd).reach : vakfsprobe::Reach::unknown;
        const Life life = told(got, reach, vakrunid::alive(run_of(fd)), listed_gone(run));
        errno = err;
        return life;
    }
}

vaklock::Got hold_as_live(int fd) { return vaklock::take_part(fd, F_WRLCK, 0, kLifeBytes); }

}  // namespace vakjournal

#include "vak_journal_life.h"

#include <fcntl.h>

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

Life of_got(vaklock::Got got, Life held) {
    return got == vaklock::Got::taken ? Life::dead : got == vaklock::Got::held ? held : Life::cannot_be_told;
}

}  // namespace

Life life_of(int fd, short type, Of of, Wait wait) {
    if (of == Of::file) {
        const double seconds = wait == Wait::bounded ? kPutRightWait : 0;
        return of_got(vaklock::take_within(fd, type, seconds), Life::live);
    }
    for (int tries = 1;; ++tries) {
        const vaklock::Got got = vaklock::take(fd, type);
        if (got != vaklock::Got::held) return of_got(got, Life::live);
        const struct flock held = vaklock::lock_in_the_way(fd, type);
        if (live_run(held)) return Life::live;
        // Runs that keep taking and letting it go look at it or put it
        // right: never a live run.
        if (held.l_type == F_UNLCK && tries < kTries) continue;
        if (wait == Wait::no) return Life::being_put_right;
        return of_got(vaklock::take_within(fd, type, kPutRightWait), Life::being_put_right);
    }
}

vaklock::Got hold_as_live(int fd) { return vaklock::take_part(fd, F_WRLCK, 0, kLifeBytes); }

}  // namespace vakjournal

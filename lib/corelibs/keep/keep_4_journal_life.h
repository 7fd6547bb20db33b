// Whether the run behind a journal (or behind a file runs write) lives:
// the one place that tells. Where the probe found that locks fail on a file
// system (keep_4_fs_probe.h), no lock is tried there: it fails with the
// error the probe met. A live run holds the lock of its journal's first
// byte for writing; a run putting a gone run right holds the whole journal's
// (a run looking at another user's journal, the whole journal's for
// reading); a run writing a file holds the whole file's. A process of this
// host that the journal names (keep_2_run_id.h) is its live run whatever the
// lock says; where the lock cannot tell (it fails, or may not reach every
// process that writes there: keep_2_fs_answers.h), that run line decides.
#pragma once

#include <string_view>
#include <sys/types.h>

#include "keep_1_lock.h"
#include "keep_2_fs_answers.h"
#include "keep_2_run_id.h"
#include "keep_2_says.h"

namespace vakjournal {

// How long a run waits for another run putting a gone run right, or for a
// live writer of a file to let it go, in seconds.
inline constexpr double kPutRightWait = 30;

enum class Life {
    live,             // its run lives (or, of a file, a run holds it throughout the wait)
    being_put_right,  // another run puts it right (a journal, not waited for)
    dead,             // no run holds it: the lock is the caller's now, on fd
    cannot_be_told,   // neither its lock nor its run can tell (errno: the lock's error, 0 where it was taken)
};

// The variable that lists runs known to be gone (WEMVA_GONE_RUNS=N[,N]):
// their journals are put right where nothing else can tell.
inline constexpr char kGoneRuns[] = VAK_GONE_RUNS;

enum class Of { journal, file };
enum class Wait { no, bounded };

// Who holds the file open on fd beside the caller, told by taking its lock
// of type (F_WRLCK; F_RDLCK where fd is open for reading only) within the
// wait (Wait::bounded: kPutRightWait): nobody (the lock is the caller's
// now, on fd), a run reading it or one writing it (holding it throughout
// the wait), or none can tell (the lock fails: errno its error). The one
// place that decides whether a run holds a file.
enum class Holds { nobody, reader, writer, cannot_tell };
Holds holder_of(int fd, short type, Wait wait);

// What the run behind the journal or file (of) open on fd is, told by
// taking its lock of type (F_WRLCK; F_RDLCK where fd is open for reading
// only). A journal's lock held by another run is looked at: its first byte
// alone for writing is a live run, any other a run putting it right or
// looking at it, which is waited for (kPutRightWait) with Wait::bounded; a
// holder that let go between the take and the look is taken from again.
// Otherwise told decides, from the run the journal's header names and run
// (the journal's number) listed in kGoneRuns. A file's lock held by another
// throughout the wait is a live writer's (holder_of).
Life life_of(int fd, short type, Of of, Wait wait, std::string_view run = {});

// The one decision whether a journal's run lives, from got (its lock held
// by a live run, taken or failed), reach of the journal's file system (at
// the journal), alive of its run and listed (its number in kGoneRuns): live
// where the lock is held or the run's process lives on this host; dead
// where the lock was taken and reaches every process that can write there
// (reach cluster, or host for a run of this host), or where the run is
// known gone or listed; else it cannot be told.
Life told(vaklock::Got got, vakfsprobe::Reach reach, vakrunid::Alive alive, bool listed);

// The lock a live run holds on its journal, open on fd: taken as the run
// makes it, held until the run's process ends.
vaklock::Got hold_as_live(int fd);

}  // namespace vakjournal

// The journal of this process's run and the run's transaction: where the
// run stands (its phase, held here alone), the journal written before each
// change, and the good end: every output on the disk, the commit (the
// journal renamed to its committed name, synced: whether the run finished is
// decided by that name alone) and the clean-up after it. A run holds the
// lock of its journal's first byte while it lives (keep_4_journal_life.h).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "keep_3_journal_format.h"
#include "keep_5_journal_play.h"

namespace vakjournal {

// Where the run's transaction stands:
//   idle -> keeping                  its keeping begins
//   keeping -> failed                a write or sync of its journal failed:
//                                    none is tried again, the run fails
//   keeping -> stopping -> stopped   a stop puts every output back
//   failed -> stopping               (the run's failure is a stop)
//   keeping -> ending                the good end begins (signals held)
//   ending -> keeping                a failed sync or commit: a stop follows
//   ending -> committed -> cleaned   committed, then cleaned up
//   ending -> cleaned                nothing to commit (no journal)
//   cleaned -> idle                  the good end is over
enum class Phase { idle, keeping, failed, ending, committed, cleaned, stopping, stopped };

// The phase now. Async-signal-safe.
Phase phase();

// From the good end's beginning to its end: ending, committed or cleaned.
// Async-signal-safe.
bool ending_well(Phase p);

// Moves the run from from to to: false where it is not in from (another
// thread moved it first). A move the list above does not hold is a fault of
// the program: it aborts. Async-signal-safe.
bool advance(Phase from, Phase to);

// A signal that comes during the good end (ending, committed, cleaned) is
// held with the phase: true where it is, or another was held first (that
// one ends the process once the good end is over); false in any other
// phase. Async-signal-safe.
bool hold(int sig);

// The signal held during the run's last good end (0: none); once the run is
// idle again no other is held. A new run begins with none.
int held();

}  // namespace vakjournal

// Called from ordinary code under the keeping's mutex; each returns false
// with errno set on a failure.
namespace vakjournal::writer {

// Makes the journal of run in dir, headed by header (with this process's
// run identity where header has none), locked before it takes its name
// (where the file system can lock it), empty of entries. EEXIST: the number
// is another run's, the caller draws another. On a failure nothing is left
// and failed_call() names the call.
bool open(const std::string& dir, const std::string& run, const Header& header = {});
bool is_open();

// Appends entries, synced, after making each directory of places (its name
// and an open descriptor) lead to the journal unless it holds the journal or
// a link already: the link is listed with the entries and made, synced, once
// they are on the disk. What is on the disk is noted (noted()). A failed
// write or sync breaks the journal for good, the run's phase failed
// (broken(), failed_path() naming the file or directory): nothing is tried
// again. A place that takes no link leaves it whole.
bool add(const std::vector<Entry>& entries, const std::vector<std::pair<std::string, int>>& places);
bool broken();
const std::string& failed_path();
// The call that failed ("open", "lock", "write", "rename", ...).
const char* failed_call();

// What the journal on the disk lists, newest first: read by a stop without
// a lock. Async-signal-safe.
const Noted* noted();
// Its name as it stands (committed once the commit's rename is made).
// Async-signal-safe.
const std::string& path();

// The files of the outputs, each open on a descriptor, with its name.
using Outputs = std::vector<std::pair<int, const std::string*>>;

// The good end, in phase ending: the streams flushed, every file of outputs
// synced and the directory of every file the run created (open in dirs),
// then the commit and the clean-up play (removed as for play, first called
// with 0 once committed). Before the commit's rename a failure leaves the
// phase ending and returns why (the caller gives the end up and fails the
// run); after it, the run goes forward to cleaned: a directory that cannot
// be synced or a clean-up cut short is said in one line and left, with the
// committed journal, to the next run. "" where the run committed.
std::string end_well(const Outputs& outputs, const std::map<std::string, int>& dirs, void (*removed)(int));

// Forgets the journal and what it noted (a new run of the process makes its
// own): never while a stop may play it.
void close_all();

}  // namespace vakjournal::writer

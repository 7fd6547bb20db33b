// The put-right of runs that are gone: what a dead run left beside a file
// found (its journal, links, copies, new files), and the run rolled back
// whole or, where it committed, its clean-up completed, by the next run
// that opens one of its files.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace vakjournal {

// A file this process holds open that a gone run had created, emptied by
// its put-right: this run's own from now on.
struct Emptied {
    std::string path;
    dev_t dev;
    ino_t ino;
};

// Puts right every run other than own that is gone and left something for
// the file real (a full path, existing or not), found beside it: each is
// rolled back or completed whole, and said in a line on standard error
// after the subject ("history \"s.H\" of tag srch"). held(dev, ino) tells
// the files this process holds open and locked: they are put back in place
// (their bytes written back; one the gone run created is emptied and
// returned). A journal's run is told live by its lock before anything it
// lists is trusted (keep_4_journal_life.h): a live run's journal is never
// played (a file it names is refused as written by another run), one
// another run is putting right is waited for (a bounded time), one whose
// run neither its lock nor its identity can tell (another host where locks
// fail or reach one node) is refused naming that host and run. A journal
// that cannot be read concerns the file only where its run left something
// beside it. In a directory others can write, another user's things
// concern the file only where that user owns it (a run there writes and
// creates only its user's files). A journal is played only by its owner,
// and only its entries that owner's run could have made: an entry naming a
// kept file the owner could not have written (in a directory others can
// write, one not the owner's), a created file not the owner's, or a link
// not the run's is void, said in a line, and changes nothing; what it
// named stays. Where a run cannot be put right whole
// (a file of it locked by a live run, a copy that is not the one it made, a
// journal that is not the user's, a directory that cannot be written,
// leftovers without a journal once the file's lock shows no live run
// writing it), the run is refused (vaksys::fatal) naming the subject and
// why, with nothing touched. The user's partial copies left without a journal are
// removed. reads: the caller only reads the file (an input), and a refusal
// says "it is not read".
std::vector<Emptied> put_right_dead(const std::string& real, const std::string& own, const std::string& subject,
                                    bool (*held)(dev_t, ino_t), bool reads = false);

}  // namespace vakjournal

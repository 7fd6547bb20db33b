// The play of a journal: the one routine that rolls a run back or completes
// its clean-up, whoever runs it: the run itself at a stop (in a signal
// handler) and at its good end, or the next run that meets what a gone run
// left. Its journal goes last, so a play cut short is taken up again by the
// next run. Everything here runs in a signal handler: it allocates nothing.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

#include "keep_3_journal_format.h"

namespace vakjournal {

// A journal's entries, newest first.
struct Noted {
    Entry entry;
    const Noted* next = nullptr;
};

// What a play of a journal met: nothing (fine), or the first thing that
// went wrong, the file it concerns, errno (0 where nothing failed but a file
// is not the run's) and whether anything had been touched by then.
struct Outcome {
    enum What {
        fine,
        copy_not_yours,      // its copy is another user's
        copy_not_the_run_s,  // another file has the copy's name
        file_not_the_kept,   // another file has the name of the file it kept
        file_untold,         // a file it created that nothing tells from another is held open
        cannot_read,
        cannot_write,
        cannot_rename,
        cannot_remove,
        cannot_sync,
        cannot_empty,
        what_count
    } what = fine;
    const std::string* path = nullptr;
    int err = 0;
    bool touched = false;
    bool failed() const { return what != fine; }
};

// o in words into buf (cut to size, ended by a NUL): "its copy 'x' is not
// yours", or "cannot rename 'x': Input/output error". Its length.
std::size_t describe(const Outcome& o, char* buf, std::size_t size);

// How a play treats the files of the process that plays (a next run): a
// file it holds open (is) is put back by its bytes through buf, and one the
// gone run created is emptied (and given to emptied) instead of removed.
// settled, when set, is called once every change is on the disk, before
// the links and the journal go (a put-right lets the files' locks go there:
// whoever still sees the journal waits for its lock, whoever does not finds
// the files free). All are called with context.
struct Holder {
    bool (*is)(void* context, dev_t dev, ino_t ino);
    void (*emptied)(void* context, const std::string& path, dev_t dev, ino_t ino);
    void (*settled)(void* context);
    void* context;
    char* buf;
    std::size_t size;
};

// Plays the journal of run back from its entries (newest first), the
// journal's name as it stands: rolled back (every copy back into its file,
// every file the run created removed) or, committed, its copies removed;
// then each directory touched synced, the links removed (their directories
// synced) and the journal last. First every copy and kept file is checked
// to be the run's, touching nothing on a mismatch. A file listed to be
// created goes only where it is the very file the run created, by every
// name it has: at its new-file name (the user's) when no creation was
// noted, else where its identity is the one noted (vakfileid::compare: the
// same) or, where nothing tells, at its new-file name, which is the run's
// own. At the user's name, a file nothing tells from a later one on its
// inode is moved aside by a next run (holder set) to FILE.left-by-run.N,
// said in a line, never removed (one the next run holds open refuses:
// file_untold); the run's own stop trusts its inode. An empty mode-0 file
// that reserved a name (vakfileid::name_new cut short) beside a file still
// at its run-numbered name goes; committed, a created file's second name
// FILE.new-file.N goes, and a created file at FILE.new-file.N alone (or
// beside such a reservation) is named FILE; where another file has the
// name of a file it created, each of its files still at its new-file name
// is set aside to FILE.left-by-run.N instead, said in one line, as is a
// copy that is another file. A file noted twice is known by its newest
// note. A partial copy is never
// trusted nor in the way: the user's is removed, another's left. What
// cannot be done leaves the journal for the next run. removed, when set, is
// called after each copy removed with their count.
Outcome play(const Noted* newest, const std::string& journal, bool committed, const Holder* holder,
             void (*removed)(int) = nullptr);

}  // namespace vakjournal

// The copies a run keeps beside the files it changes: a file's bytes, time
// of change and mode copied into its partial copy FILE.partial-copy.N
// (made with O_EXCL and mode 0), synced, and only then named as its copy
// FILE.before-run.N (keep_3_journal_format.h).
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "keep_2_file_id.h"

namespace vakkeep::copies {

// Called, when set, after each piece of a copy with the bytes copied so far,
// and with 0 as each file of the keeping is made (tests end a run there).
void on_progress(void (*progress)(long long copied));
void progress(long long copied);

// A partial copy made: open on fd (-1 where it failed), its own identity;
// why it failed ("open: Permission denied"), or unsynced set where only its
// sync failed (errno set).
struct Partial {
    int fd = -1;
    vakfileid::Identity id;
    std::string why;
    bool unsynced = false;
};

// Copies the file st, open on fd, into the partial copy of real for run in
// dir (open), synced.
Partial make(int fd, const struct stat& st, int dir, const std::string& real, const std::string& run);

// Names the partial copy of real its copy (never over another file); false
// with errno set on a failure.
bool name(int dir, const std::string& real, const std::string& run);

}  // namespace vakkeep::copies

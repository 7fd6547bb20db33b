// The locks the run holds on the files it keeps and reads, each on its own
// open file description, held to the end of the process (a file locked again
// by a later run of the process is its own already). Called under the
// keeping's mutex.
#pragma once

#include <string>
#include <utility>
#include <sys/stat.h>
#include <sys/types.h>

namespace vakkeep::locks {

enum class Took {
    taken,       // locked for this run now
    mine,        // this process held it already
    by_reader,   // another run reads it
    by_writer,   // another run writes it
    failed,      // the file system gave another error (errno set): held unlocked, journals tell runs apart
    no_fd,       // no descriptor left to hold it (errno set)
};

// The write lock of the file st, open on fd, for this process (its shared
// lock given up first where it held one); name: how the run names it.
Took write(const struct stat& st, int fd, const std::string& name);
// The shared lock of an input, unless this process holds a lock of it.
Took read(const struct stat& st, int fd);

// Whether this process holds a lock of the file (either kind).
bool holds(dev_t dev, ino_t ino);
// The descriptor holding the write lock of the file and its name, or -1.
std::pair<int, const std::string*> written(dev_t dev, ino_t ino);

}  // namespace vakkeep::locks

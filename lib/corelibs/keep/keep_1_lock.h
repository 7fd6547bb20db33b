// The one lock of the keeping: an open file description lock over a whole
// file, never waited for in the kernel. One rule: an error other than "held
// by another" (EAGAIN, EACCES) means the lock cannot tell live runs from
// dead ones (ENOLCK on NFS without its lock service, say), nor can a lock
// taken where locks reach one node or one mount only (keep_2_fs_answers.h): a
// journal's run line then tells whether its run lives, and a journal whose
// run neither can tell is not played back (keep_4_journal_life.h).
// Async-signal-safe.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

namespace vaklock {

enum class Got {
    taken,   // the lock is this open file's now
    held,    // another open file holds a lock in the way (a run, live or putting one right)
    failed,  // the file system gave another error (errno set): nothing can be told
};

// Takes (or, with F_UNLCK, gives up) the lock of type F_RDLCK, F_WRLCK or
// F_UNLCK over the whole of fd.
Got take(int fd, short type);

// As take, trying again every few milliseconds while another holds the
// lock, up to seconds.
Got take_within(int fd, short type, double seconds);

// The type of the lock (F_RDLCK or F_WRLCK) another open file holds in the
// way of type on fd, or F_UNLCK where none is (or none can be told).
short in_the_way(int fd, short type);

// The lock in_the_way tells of, with the bytes it holds (l_start, l_len;
// l_len 0: to the end of any file); l_type F_UNLCK where none is.
struct flock lock_in_the_way(int fd, short type);

// As take over len bytes from start (len 0: to the end of any file).
Got take_part(int fd, short type, off_t start, off_t len);

}  // namespace vaklock

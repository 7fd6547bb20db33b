// The system calls the keeping shares with the data back end above it
// (vak_backend.h): opens retried when a signal cuts them short, the whole
// text of a file, the rule of the system's link protection and the walk of
// a path to a file to be written that keeps to it; and the end of the run
// on a fatal error, which the library above gives its own way.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace vaksys {

// openat of name in dir (created with mode, closed on exec), retried when a
// signal cuts it short.
int openat_retried(int dir, const std::string& name, int flags, mode_t mode = 0664);

// The whole text of the file at path, read through open (a module a test
// preloads sees the open), or none with errno set.
std::optional<std::string> file_text(const char* path);

// Others than the owner may create or replace names in the directory dir.
bool others_may_write(const struct stat& dir);

// The rule of the system's link protection, for links and for files the
// library reads because of their place (".datapath"): a name in a directory
// others can write (dir) is trusted only when it (entry, not followed)
// belongs to the user or to that directory's owner.
bool trusted_in(const struct stat& dir, const struct stat& entry);

// The file system does not take a call or its flag (EINVAL, ENOSYS,
// EOPNOTSUPP, which is ENOTSUP).
bool flag_refused(int e);

// The run ends on a fatal error (status 23) with line: by the end set with
// on_fatal (the library's, which names the program), else the line on
// standard error through the guarded exit.
[[noreturn]] void fatal(const std::string& line);
// end, which never returns, ends the run on a fatal error from now on.
void on_fatal(void (*end)(const char* line));

// A violated precondition of the keeping: reports the condition and aborts.
[[noreturn]] void require_failed(const char* cond, const char* file, int line);
#define KEEP_REQUIRE(c) ((c) ? (void)0 : vaksys::require_failed(#c, __FILE__, __LINE__))

// A FIFO or a socket under a file name: opening or reading it can wait
// forever for a peer.
bool waits_for_peer(mode_t m);

// What a message is about: "history h.H for tag \"o\"", or without a tag
// (the file utility) "file h.H".
std::string subject(const char* what, const std::string& name, const char* tag);

// The run refused: name (what, of tag where given) is a FIFO or a socket
// (the mode m), not a regular file.
[[noreturn]] void refuse_kind(const char* what, const char* name, const char* tag, mode_t m);

// A file opened by open_walked.
struct Walked {
    int fd = -1;
    bool created = false;       // the name did not exist before
    bool others_write = false;  // in a directory writable by others
};

// Makes the file leaf in the directory open on dir, the last name of name
// (a file of tag: what), opened with flags: a descriptor, or -1 with errno
// set (EEXIST: the name appeared meanwhile, and the walk opens it).
using Create = int (*)(int dir, const std::string& leaf, const std::string& name, int flags, const char* tag,
                       const char* what);

// name opened with flags for writing, walked from the current or the root
// directory one component at a time, each directory reached held open. A
// symbolic link on the way, the last name included, is followed only when
// it lies in a directory others cannot write, or belongs to the user or to
// that directory's owner; the last name, when it is a link, is refused in a
// directory of another user and when flags hold O_NOFOLLOW. Every refusal
// of a link stops the run naming it (what, name, tag). An existing file is
// opened as it is; a new one (O_CREAT) is made by create where given, else
// with O_EXCL and mode 0664; with O_CREAT|O_EXCL an existing name is never
// opened. A failed open gives fd -1 with errno set.
Walked open_walked(const char* name, int flags, const char* tag, const char* what, Create create = nullptr);

// The directory dir opened (O_RDONLY) through the same walk as open_walked,
// to create files in it with openat; -1 with errno set when it cannot be
// opened.
int open_directory(const std::string& dir, const char* tag, const char* what);

// Whether the directory open on dir is in /proc, whose links (/proc/self,
// /proc/self/fd/1) name no path of a file system: the kernel follows them.
bool in_proc(int dir);

}  // namespace vaksys

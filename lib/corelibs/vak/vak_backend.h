// Data back ends: six operations (open, close, read, write, seek, size) per
// record, over one file descriptor or over a stdio stream.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

// The record of a tag (vak_stream.h). The installers init_fd_io, init_file_io
// and init_multifd_io are declared with it; the multi-file back end is in
// vak_multifile.h.
struct _streamh;
using streaminf = _streamh;

// Descriptor back end.
int fd_open(streaminf* info, void** state);
int fd_close(streaminf* info, void* state);
std::int64_t fd_read(streaminf* info, void* state, void* buf, std::int64_t nbytes);
std::int64_t fd_write(streaminf* info, void* state, const void* buf, std::int64_t nbytes);
std::int64_t fd_seek(streaminf* info, void* state, std::int64_t offset, int whence);
std::int64_t fd_size(streaminf* info, void* state);

// Stdio back end: standard input and output, data following the history.
int file_open(streaminf* info, void** state);
int file_close(streaminf* info, void* state);
std::int64_t file_read(streaminf* info, void* state, void* buf, std::int64_t nbytes);
std::int64_t file_write(streaminf* info, void* state, const void* buf, std::int64_t nbytes);
std::int64_t file_seek(streaminf* info, void* state, std::int64_t offset, int whence);
std::int64_t file_size(streaminf* info, void* state);

namespace vakbe {

// State of the descriptor back end.
struct FdState {
    int fd = -1;
    std::int64_t curpos = 0;
};

// State of the stdio back end.
struct FileState {
    std::FILE* file = nullptr;
    std::int64_t curpos = 0;
    std::int64_t seekoffset = 0;  // where the data begin in the stream
    // Output after its own history: the data begin where the completed
    // history ends, known at the first write or seek.
    bool offset_pending = false;
};

// Pieces of one transfer.
inline constexpr std::int64_t kFdPiece = 1 << 22;
inline constexpr std::int64_t kFilePiece = 65536;
inline constexpr std::int64_t kPipePiece = 1024;
inline constexpr std::int64_t kDiscardPiece = 8192;

// A file opened for a tag by open_file.
struct Opened {
    int fd = -1;
    bool created = false;           // the name did not exist before
    bool truncate_pending = false;  // O_TRUNC asked and the file holds bytes
    bool others_write = false;      // written in a directory writable by others
};

// Opens name with flags (mode 0664 on creation) without blocking, then
// refuses a FIFO or socket that is not one of the standard streams (what names the file in the message: "history", "data file"). O_TRUNC is
// not applied: truncate_pending tells the caller to empty the file later.
// For writing, every symbolic link on the way, the name itself included, is
// checked as the system's link protection would: one in a directory writable
// by others is followed only when it belongs to the user or to that
// directory's owner (otherwise the run stops naming it). The name itself is
// refused, naming it, when it is a link in a directory made by another user
// (root aside), and in a directory writable by others an existing file must
// be a regular file of the user's own. A failed open returns fd -1 with errno
// set. tag may be null (the file utility): the messages then name no tag.
Opened open_file(const char* name, int flags, const char* tag, const char* what);

// A new file the run makes for itself (a scratch or companion file): prefix,
// a random number and suffix, created (mode 0664) through the same walk of
// the links on the way as open_file and never taken over: a name that exists
// gets another number. fd -1 with errno set when none can be made.
struct NewFile {
    int fd = -1;
    std::string name;
};
NewFile create_new_file(const std::string& prefix, const std::string& suffix, const char* tag, const char* what);

// Opens (or creates, mode 0664) a data file; files in the per-user default
// directory under /tmp are opened only in a private directory and never
// through a symbolic link. Emptying an existing file waits for the tag's
// first data operation (vakstr_defer_truncate), a file it creates is noted
// (vakstr_note_created), and an output's existing file is locked before it
// is read (vakkeep_opened).
int open_data_file(const char* name, int flags, const char* tag);

}  // namespace vakbe

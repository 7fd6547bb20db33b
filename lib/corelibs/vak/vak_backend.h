// Data back ends: six operations (open, close, read, write, seek, size) per
// record, over one file descriptor or over a stdio stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vak_stream.h"

// The installers init_fd_io, init_file_io and init_multifd_io are declared
// with the record; the multi-file back end is in vak_multifile.h.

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

// Opens (or creates, mode 0664) a data file; files in the per-user default
// directory under /tmp are opened only in a private directory and never
// through a symbolic link.
int open_data_file(const char* name, int flags, const char* tag);

}  // namespace vakbe

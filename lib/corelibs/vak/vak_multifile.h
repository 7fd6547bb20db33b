// Multi-file data back end: the files of a ';'-separated data name presented
// as one data stream. Each file counts for a fixed size (its actual size when
// read, a size limit when written); transfers run on from one file into the
// next and positions are counted over the whole sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vak_stream.h"

// init_multifd_io is declared with the record.
int multifd_open(streaminf* info, void** state);
int multifd_close(streaminf* info, void* state);
std::int64_t multifd_read(streaminf* info, void* state, void* buf, std::int64_t nbytes);
std::int64_t multifd_write(streaminf* info, void* state, const void* buf, std::int64_t nbytes);
std::int64_t multifd_seek(streaminf* info, void* state, std::int64_t offset, int whence);
std::int64_t multifd_size(streaminf* info, void* state);

namespace vakbe {

// State of the multi-file back end.
struct multifd_info {
    // One data file.
    struct fd_info {
        int fd = -1;
        std::int64_t curpos = 0;  // position inside this file
        std::int64_t size = 0;    // the size the file counts for
    };
    int nfile = 0;
    int active = 0;  // file in use; nfile after a read that ran past the end
    std::vector<fd_info> infos;
    std::vector<std::string> name;  // the names as the data name gives them
    std::vector<int> used;          // 1 once the file received data
    int last_used = -1;             // highest used file named in the data name
};

// Bytes of one write piece; a full disk drops at most the piece under way.
inline constexpr std::int64_t kMultiWritePiece = 4096;

// Size limit in bytes of file i from the list parameter filesize (megabytes,
// default 999999; files beyond the list take its last value).
std::int64_t multifd_limit(const std::vector<std::int64_t>& filesize_mb, std::size_t i);

}  // namespace vakbe

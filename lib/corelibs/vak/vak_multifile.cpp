/*
 * Presents the data files named in a data name, separated by ';', as one continuous stream of
 * bytes. multifd_open builds a state with a record per file, which the other functions share and
 * multifd_close frees. active is the file in use, and curpos mirrors the offset of a file's
 * descriptor, so whatever moves a descriptor must update it too. size is where the stream passes
 * to the next file: the file's length for input, the room it may take for output. Reads and writes
 * run up to that point, step on and put the next file at its start.
 */
#include "vak_multifile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "keep_6_outputs.h"
#include "vak_backend.h"
#include "vak_datapath.h"
#include "vak_start.h"

using vakbe::multifd_info;
using FileRec = vakbe::multifd_info::fd_info;

// The most bytes file i may take. The last entry of filesize serves all later files: with 100 and
// 200, file 0 may take 100 MB, or 104857600 bytes, and files 1, 2 and so on 200 MB.
std::int64_t vakbe::multifd_limit(const std::vector<std::int64_t>& filesize_mb, std::size_t i) {
    if (filesize_mb.empty()) return std::int64_t{999999} * 1024 * 1024;
    return filesize_mb[std::min(i, filesize_mb.size() - 1)] * 1024 * 1024;
}

namespace {

const char* tag_of(const streaminf* info) { return info->tagname.c_str(); }

// A missing state is fatal here; multifd_close does without this check and accepts one.
multifd_info* state_of(streaminf* info, void* state) {
    if (!state)
        vakerr("Invalid dataset \"%s\" for tag \"%s\"\n", info->dataname.c_str(), tag_of(info));
    return static_cast<multifd_info*>(state);
}

// Reads until n bytes came or the file ends; -1 on an error.
std::int64_t onefd_read(int fd, char* buf, std::int64_t n) {
    std::int64_t done = 0;
    while (done < n) {
        // Large requests are cut into pieces of at most kFdPiece bytes.
        const std::int64_t want = std::min(vakbe::kFdPiece, n - done);
        ssize_t got = read(fd, buf + done, static_cast<std::size_t>(want));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

// Writes n bytes, stopping when a write takes none; -1 on an error (errno
// kept).
std::int64_t onefd_write(int fd, const char* buf, std::int64_t n) {
    // On an error the count of bytes already written is lost, although the descriptor has moved
    // past them. multifd_write goes back to curpos for that reason when the disk is full.
    std::int64_t done = 0;
    while (done < n) {
        const ssize_t put = vakkeep_gated([&] { return write(fd, buf + done, static_cast<std::size_t>(n - done)); });
        if (put < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (put == 0) break;
        done += put;
    }
    return done;
}

// Puts the descriptor of file rec at its start when it is elsewhere.
void rewind_file(streaminf* info, FileRec& rec, int index, const char* who, const char* fatal) {
    // A file may have been visited before a seek led back to an earlier one, so its offset need
    // not be 0 when the stream comes to it again.
    if (rec.curpos == 0) return;
    if (lseek(rec.fd, 0, SEEK_SET) < 0) {
        vak_syserr(who);
        vakerr(fatal, tag_of(info), index);
    }
    rec.curpos = 0;
}

// After a write: the data name names the files up to the highest one used.
void update_out(streaminf* info, multifd_info* st) {
    int high = st->last_used;
    // Goes down from the last file and stops at the first one used, which is the highest.
    for (int i = st->nfile - 1; i > high; --i) {
        if (st->used[i]) {
            high = i;
            break;
        }
    }
    // The name grows but does not shrink: writing again to an earlier file leaves it alone.
    if (high <= st->last_used) return;
    st->last_used = high;
    std::string joined;
    // Files below the highest are named even if nothing was written to them. Of a;b;c with data in
    // b, the data name becomes "a;b".
    for (int i = 0; i <= high; ++i) {
        if (i) joined += ';';
        joined += st->name[i];
    }
    info->dataname = joined;
}

// Start of file i in the data stream.
std::int64_t start_of(const multifd_info* st, int i) {
    std::int64_t s = 0;
    for (int k = 0; k < i; ++k) s += st->infos[k].size;
    return s;
}

std::int64_t position(const multifd_info* st) {
    std::int64_t p = start_of(st, st->active);
    // active equals nfile once a read has run past the last file; the position is then the sum of
    // all sizes.
    if (st->active < st->nfile) p += st->infos[st->active].curpos;
    return p;
}

// A file and an offset in it. The default file -1 means there is no such place, and move_to
// answers it with -1.
struct Place {
    int file = -1;
    std::int64_t within = 0;
};

// The file holding position target, counted from the first file: a target
// at the end of a file stays in that file. None past the last file.
Place from_start(const multifd_info* st, std::int64_t target) {
    if (target < 0) return {};
    for (int i = 0; i < st->nfile; ++i) {
        // With sizes 100 and 50, target 100 is the end of file 0, 120 is offset 20 in file 1, and
        // 151 lies past the last file.
        if (target <= st->infos[i].size) return {i, target};
        target -= st->infos[i].size;
    }
    return {};
}

// Moves to the place: the file becomes active at that offset.
std::int64_t move_to(multifd_info* st, Place at, const char* who) {
    if (at.file < 0) return -1;
    FileRec& rec = st->infos[at.file];
    // No system call is needed when the descriptor is already there. If lseek fails, curpos and
    // active keep their values, so the stream stays where it was.
    if (rec.curpos != at.within) {
        if (lseek(rec.fd, at.within, SEEK_SET) < 0) {
            vak_syserr(who);
            return -1;
        }
        rec.curpos = at.within;
    }
    st->active = at.file;
    return position(st);
}

}  // namespace

void init_multifd_io(streaminf* info) {
    info->open_func = multifd_open;
    info->close_func = multifd_close;
    info->read_func = multifd_read;
    info->write_func = multifd_write;
    info->seek_func = multifd_seek;
    info->size_func = multifd_size;
    info->iotype = MULTI_FD_IO;
}

int multifd_open(streaminf* info, void** state) {
    // Owned by the caller through *state until multifd_close deletes it.
    auto* st = new multifd_info;
    *state = st;
    const char* tag = tag_of(info);
    const std::vector<std::string> pieces = vakdp::split(info->dataname, ';');
    if (pieces.size() > static_cast<std::size_t>(kMaxDataFiles))
        vakerr("multifd_open(): %zu data files for tag \"%s\", max %d \n", pieces.size(), tag, kMaxDataFiles);
    st->nfile = static_cast<int>(pieces.size());
    st->name = pieces;
    st->infos.assign(pieces.size(), FileRec{});
    // Set to 1 by multifd_write once a file has taken data; update_out reads it.
    st->used.assign(pieces.size(), 0);

    const std::vector<std::int64_t> filesize = vakdp::param_ints("filesize");
    for (std::int64_t mb : filesize)
        if (mb < 1) vakerr("multifd_open(): filesize %lld for tag \"%s\" must be positive\n",
                           static_cast<long long>(mb), tag);

    // Files before this one keep their real length as size; it and those after it can grow.
    int last_filled = -1;  // highest existing non-empty file (update)
    for (int i = 0; i < st->nfile; ++i) {
        FileRec& rec = st->infos[i];
        const std::string& piece = st->name[i];
        const std::int64_t limit = vakbe::multifd_limit(filesize, static_cast<std::size_t>(i));
        std::string full;
        switch (info->entrytype) {
            case STREAMIN:
                if (piece == "follow_hdr" || piece == "stdin")
                    vakerr("%s is invalid for file descriptor I/O for tag \"%s\"\n", piece.c_str(), tag);
                full = expand_info(piece, info);
                rec.fd = vakbe::open_data_file(full.c_str(), O_RDONLY, tag);
                if (rec.fd < 0) {
                    vak_syserr("multifd_open");
                    vakerr("unable to obtain input file \"%s\" for tag \"%s\"\n", full.c_str(), tag);
                }
                rec.size = fsize(rec.fd);
                break;
            case STREAMOUT:
                if (piece == "follow_hdr" || piece == "stdout")
                    vakerr("%s is invalid for file descriptor I/O for tag \"%s\"\n", piece.c_str(), tag);
                full = expand_info(piece, nullptr);
                rec.fd = vakbe::open_data_file(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, tag);
                if (rec.fd < 0) {
                    vak_syserr("fd_open");
                    vakerr(" unable to open output datafile %s for tag %s \n", full.c_str(), tag);
                }
                // The limit, not a length: the file is empty now, and multifd_write goes to the
                // next one when curpos reaches this.
                rec.size = limit;
                break;
            case STREAMINOUT:
            case STREAMSCR:
                full = expand_info(piece, info);
                // An existing file is opened without O_CREAT or O_TRUNC, so its data stays.
                // Without a header buffer, or when this open fails, the file is created or emptied
                // below.
                if (info->headerbuf) rec.fd = vakbe::open_data_file(full.c_str(), O_RDWR, tag);
                if (rec.fd >= 0) {
                    rec.size = fsize(rec.fd);
                    if (rec.size > 0) last_filled = i;
                } else {
                    rec.fd = vakbe::open_data_file(full.c_str(), O_RDWR | O_CREAT | O_TRUNC, tag);
                    rec.size = limit;
                }
                if (rec.fd < 0) {
                    vak_syserr("fd_open");
                    if (info->entrytype == STREAMINOUT)
                        vakerr("unable to open input/output datafile %s for tag %s \n", full.c_str(), tag);
                    vakerr("unable to open scratch datafile %s for tag %s \n", full.c_str(), tag);
                }
                break;
            case STREAMSOCKOUT:
                vakerr("Stream socket can not be broken into multiple files \n");
        }
    }
    // Writing may go on in the last file holding data, and in those after it,
    // up to their limits.
    if (info->entrytype == STREAMINOUT) {
        // With 300 MB in the first file, 20 MB in the second, an empty third and a limit of 100
        // MB, the sizes become 300, 100 and 100 MB. The first must keep its real length, as
        // positions in the second count from it.
        for (int i = std::max(last_filled, 0); i < st->nfile; ++i)
            st->infos[i].size = std::max(fsize(st->infos[i].fd),
                                         vakbe::multifd_limit(filesize, static_cast<std::size_t>(i)));
    }
    if (st->nfile > 0) {
        // The mode has to agree with how the descriptor was opened. Unlike fopen, fdopen does not
        // truncate on "w".
        const char* mode = info->entrytype == STREAMIN ? "r" : info->entrytype == STREAMOUT ? "w" : "r+";
        info->streamfd = st->infos[0].fd;
        info->streamfile = fdopen(st->infos[0].fd, mode);
    }
    info->backseekable = 1;
    return 0;
}

int multifd_close(streaminf* info, void* state) {
    auto* st = static_cast<multifd_info*>(state);
    // Closing a stream without a state is no error; there is nothing to free.
    if (!st) return 0;
    for (FileRec& rec : st->infos) {
        if (rec.fd < 0) continue;
        // The stdio stream made on the first file goes with it.
        if (info->streamfile && fileno(info->streamfile) == rec.fd) {
            // fclose closes the descriptor as well. A close after it would act on a number that
            // may already belong to another file.
            std::fclose(info->streamfile);
            info->streamfile = nullptr;
            info->streamfd = -1;
        } else {
            close(rec.fd);
        }
        rec.fd = -1;
    }
    delete st;
    return 0;
}

// Returns the bytes read, fewer than asked at the end of the data. With sizes 100 and 50 and 90
// bytes behind it in file 0, a read of 30 takes 10 there, moves to file 1 and takes 20.
std::int64_t multifd_read(streaminf* info, void* state, void* buf, std::int64_t nbytes) {
    multifd_info* st = state_of(info, state);
    if (nbytes <= 0 || st->active >= st->nfile) return 0;
    auto* p = static_cast<char*>(buf);
    std::int64_t done = 0;
    while (true) {
        FileRec& rec = st->infos[st->active];
        // Does not read past size; a file already at its end gives 0 and the stream goes on to the
        // next.
        const std::int64_t want = std::min(nbytes - done, std::max<std::int64_t>(rec.size - rec.curpos, 0));
        std::int64_t got = 0;
        if (want > 0) {
            got = onefd_read(rec.fd, p + done, want);
            if (got < 0)
                vakerr("multifd_read() : I/O error, tag \"%s\" file number %d\n", tag_of(info), st->active);
            rec.curpos += got;
            done += got;
        }
        if (rec.curpos >= rec.size) {
            if (st->active + 1 < st->nfile) {
                // Done even when the request is already met. The position is the same, as the end
                // of one file and the start of the next have the same number.
                ++st->active;
                rewind_file(info, st->infos[st->active], st->active, "seeking in multi_fd_read() ",
                            "multifd_read() unable to seek to file start for tag \"%s\", file %d \n");
            } else {
                // Marks the end of the stream: reads and writes return 0 at once until a seek
                // makes a file active again. A read that ends exactly at the last byte does not
                // set it.
                if (done < nbytes) st->active = st->nfile;
                break;
            }
        } else if (got < want) {
            break;  // the file ends short of its size
        }
        if (done == nbytes) break;
    }
    return done;
}

std::int64_t multifd_write(streaminf* info, void* state, const void* buf, std::int64_t nbytes) {
    multifd_info* st = state_of(info, state);
    if (nbytes <= 0 || st->active >= st->nfile) return 0;
    const auto* p = static_cast<const char*>(buf);
    std::int64_t done = 0;
    while (done < nbytes) {
        FileRec& rec = st->infos[st->active];
        // The smallest of the piece limit, what is left to write and the room left in this file. A
        // full file gives 0, and the loop passes to the next one.
        const std::int64_t n = std::min({vakbe::kMultiWritePiece, nbytes - done,
                                         std::max<std::int64_t>(rec.size - rec.curpos, 0)});
        bool stalled = false;
        if (n > 0) {
            std::int64_t put = onefd_write(rec.fd, p + done, n);
            if (put < 0 && (errno == ENOSPC || errno == EDQUOT)) {
                // The file is full: drop the piece under way and count the
                // file as ending here, so positions stay those of the data.
                if (fdordinary(rec.fd) && (vakkeep_gated([&] { return ftruncate(rec.fd, rec.curpos); }) != 0 ||
                                           lseek(rec.fd, rec.curpos, SEEK_SET) < 0)) {
                    vak_syserr("multifd_write()");
                    vakerr("multifd_write() : I/O error, tag \"%s\" file number %d\n", tag_of(info), st->active);
                }
                // If 500 bytes of a piece went in at curpos 1000 before the disk filled up, the
                // file is cut back to 1000 and ends there. done has not moved, so the whole piece
                // goes to the next file.
                rec.size = rec.curpos;
                put = 0;
            } else if (put < 0) {
                vak_syserr("multifd_write()");
                vakerr("multifd_write() : I/O error, tag \"%s\" file number %d\n", tag_of(info), st->active);
            }
            if (put > 0) st->used[st->active] = 1;
            rec.curpos += put;
            done += put;
            // The file took less than offered, so the stream goes on in the next file even if this
            // one is below its limit.
            stalled = put < n;
        }
        if (rec.curpos >= rec.size || stalled) {
            // No file is left to take the rest; the caller sees it from a count smaller than
            // nbytes.
            if (st->active + 1 >= st->nfile) break;
            ++st->active;
            rewind_file(info, st->infos[st->active], st->active, "seeking in multi_fd_write() ",
                        "multifd_write() unable to seek to file start for tag \"%s\", file %d \n");
        }
    }
    update_out(info, st);
    return done;
}

// Returns the new position in the whole stream, or -1 when the target lies outside the files or
// lseek fails.
std::int64_t multifd_seek(streaminf* info, void* state, std::int64_t offset, int whence) {
    multifd_info* st = state_of(info, state);
    if (st->nfile == 0) return -1;
    switch (whence) {
        case 0:
            return move_to(st, from_start(st, offset), "multifd_seek()");
        case 1: {
            // After a read past the end active equals nfile. The last file then stands in, as its
            // end is that same position.
            const int a = std::min(st->active, st->nfile - 1);
            const std::int64_t here = position(st);
            std::int64_t target;
            if (__builtin_add_overflow(here, offset, &target)) return -1;  // far outside the data
            std::int64_t start = start_of(st, a);
            Place at;
            // The active file is kept when the target touches its start or end. A move by 0 at the
            // start of file 1 stays there, where from_start would choose the end of file 0.
            if (target >= start && target <= start + st->infos[a].size) {
                at = {a, target - start};
            } else if (target < start) {
                // Back through the earlier files.
                for (int i = a - 1; i >= 0; --i) {
                    // start moves back to the beginning of file i. With sizes 100, 50 and 70, a
                    // move by -130 from offset 10 in file 2 goes from 160 to 30: start falls to
                    // 100, then to 0, and file 0 is taken at 30. A negative target finds no file
                    // and gives -1.
                    start -= st->infos[i].size;
                    if (target >= start) {
                        at = {i, target - start};
                        break;
                    }
                }
            } else {
                at = from_start(st, target);
            }
            return move_to(st, at, "multifd_seek");
        }
        case 2: {
            if (info->entrytype == STREAMOUT) return -1;
            // The end of the data is the end of the last file holding any;
            // files after it are empty.
            int last = 0;
            // Stops above 0, so file 0 is the answer when all are empty. The real length is asked
            // for, because size may be a limit.
            for (int i = st->nfile - 1; i > 0; --i) {
                if (fsize(st->infos[i].fd) > 0) {
                    last = i;
                    break;
                }
            }
            // Earlier files count with their size, the last with its real length. In an update
            // with 300 MB and then 20 MB of a possible 100, the end is at 320 MB.
            const std::int64_t end = start_of(st, last) + fsize(st->infos[last].fd);
            if (offset == 0) return move_to(st, {last, end - start_of(st, last)}, "multifd_seek()");
            std::int64_t target;
            if (__builtin_add_overflow(end, offset, &target)) return -1;
            // A target behind the data is accepted while it fits in the sizes, which in an update
            // reach up to the limits; beyond them the result is -1.
            return move_to(st, from_start(st, target), "multifd_seek()");
        }
        default:
            std::fprintf(stderr, "unknown seek type requested\n");
            // An unknown whence moves nothing and returns the current position, not -1.
            return position(st);
    }
}

std::int64_t multifd_size(streaminf* info, void* state) {
    multifd_info* st = state_of(info, state);
    std::int64_t total = 0;
    // Adds up real lengths, not size, so unused room is not counted. A negative result of fsize
    // counts as 0.
    for (const FileRec& rec : st->infos) total += std::max<std::int64_t>(fsize(rec.fd), 0);
    return total;
}

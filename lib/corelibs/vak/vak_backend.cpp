/*
 * Moves the data of a tag through one of two interchangeable back ends, a raw descriptor or a
 * stdio stream. An installer fills the function pointers of the record; the open operation then
 * allocates a state object that the other operations get back and that close deletes. Named data
 * files of both kinds pass through open_data_file and open_file, which check what was opened
 * before anything in it is emptied. The state's curpos follows the position within the data, and
 * in the stdio back end it is counted from seekoffset, since a history may come first in the same
 * file. Failed reads and writes end in vakerr, while a refused or failed seek is mostly reported
 * by returning -1.
 */
#include "vak_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "keep_1_sys.h"
#include "keep_6_outputs.h"
#include "vak_datapath.h"
#include "vak_history.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace vakbe {

namespace {

using vaksys::refuse_kind;
using vaksys::waits_for_peer;

// The mode 0664 matters only when flags hold O_CREAT, and the umask still reduces it. O_CLOEXEC
// keeps the descriptor out of programs the run may execute.
int open_retried(const char* name, int flags) {
    int fd;
    do {
        fd = open(name, flags | O_CLOEXEC, 0664);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The process's own standard streams, whatever name reaches them
// (/dev/stdin, /proc/self/fd/1).
bool standard_stream(const struct stat& st) {
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat s;
        // Device and inode are compared because opening /dev/stdin can give a new descriptor
        // number, say 7, for the same pipe as descriptor 0. A standard descriptor that is closed
        // makes fstat fail and is passed over.
        if (fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
    }
    return false;
}

}  // namespace

// Control runs in a fixed order: open without side effects on the contents, inspect the open
// descriptor with fstat, refuse what is unsuitable, and only then restore blocking mode and report
// whether emptying is due. Checking the descriptor rather than the name means the verdict concerns
// the very file that was opened.
Opened open_file(const char* name, int flags, const char* tag, const char* what) {
    Opened r;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const bool truncate = (flags & O_TRUNC) != 0;
    // O_TRUNC is taken out because it would empty the file before the checks below could refuse
    // it; the request lives on in truncate. Without O_EXCL an existing file is accepted, and the
    // created field tells the two cases apart.
    flags &= ~(O_TRUNC | O_EXCL);
    // Without blocking: a FIFO planted under the name must not hold the run.
    flags |= O_NONBLOCK;
    if (writing) {
        vakkeep_opening(name, tag, what);
        // A file created for a tag is created through the keeping.
        const vaksys::Walked w =
            vaksys::open_walked(name, flags, tag, what, tag && tag_info(tag, TAG_INQUIRE) ? vakkeep_create : nullptr);
        r.fd = w.fd;
        r.created = w.created;
        r.others_write = w.others_write;
        if (r.fd < 0) return r;
    } else {
        vakkeep_opening(name, tag, what);
        r.fd = open_retried(name, flags);
        if (r.fd < 0) {
            // Opening a socket by name fails with ENXIO, so there is no descriptor to inspect and
            // the kind is looked up by name instead. errno is saved first because stat may
            // overwrite it, and the caller is promised the error of the open.
            const int e = errno;
            struct stat st;
            if (e == ENXIO && stat(name, &st) == 0 && waits_for_peer(st.st_mode))
                refuse_kind(what, name, tag, st.st_mode);
            errno = e;
            return r;
        }
    }
    const bool shared = r.others_write;
    struct stat st;
    if (fstat(r.fd, &st) != 0) {
        const int e = errno;
        close(r.fd);
        r.fd = -1;
        errno = e;
        return r;
    }
    // The exemption lets a run read a pipe through a name such as /dev/stdin, where the peer is
    // already connected; a FIFO found under another name is refused.
    if (waits_for_peer(st.st_mode) && !standard_stream(st))
        refuse_kind(what, name, tag, st.st_mode);
    if (shared && !r.created && (!S_ISREG(st.st_mode) || st.st_uid != geteuid()))
        vakerr("%s lies in a directory writable by others and is not a regular file of your own\n",
               vaksys::subject(what, name, tag).c_str());
    // O_NONBLOCK served only the open. Left on, a read from an empty pipe would fail with EAGAIN,
    // which fd_read treats as an I/O error, instead of waiting for data.
    const int fl = fcntl(r.fd, F_GETFL);
    if (fl >= 0) fcntl(r.fd, F_SETFL, fl & ~O_NONBLOCK);
    // True only when there is something to empty: an existing regular file of 4096 bytes opened
    // with O_TRUNC gives true, while a new file, an empty one or a device gives false.
    r.truncate_pending = truncate && !r.created && S_ISREG(st.st_mode) && st.st_size > 0;
    return r;
}

// O_EXCL makes the test for existence and the creation a single step, so two runs drawing the same
// number cannot both get the file. Only EEXIST leads to another number; a different error, such as
// a missing directory, would recur and returns at once. After 100 collisions fd is still -1, errno
// is EEXIST and name holds the last name tried.
NewFile create_new_file(const std::string& prefix, const std::string& suffix, const char* tag, const char* what) {
    std::random_device seed;
    std::mt19937 gen(seed());
    std::uniform_int_distribution<int> number(0, std::numeric_limits<int>::max());
    NewFile f;
    for (int tries = 0; tries < 100; ++tries) {
        f.name = prefix + std::to_string(number(gen)) + suffix;
        const vaksys::Walked r = vaksys::open_walked(f.name.c_str(), O_RDWR | O_CREAT | O_EXCL, tag, what);
        if (r.fd >= 0) {
            f.fd = r.fd;
            return f;
        }
        if (errno != EEXIST) return f;
    }
    return f;
}

int open_data_file(const char* name, int flags, const char* tag) {
    if (vakdp::in_default_dir(name)) {
        std::string dir = name;
        // Keeps everything up to and including the last slash: "/a/b/c" becomes "/a/b/". The
        // directory is checked before the open, so a file is not created in one that fails the
        // check.
        dir.erase(dir.rfind('/') + 1);
        vakdp::check_private_dir(dir, tag, (flags & O_CREAT) != 0);
        flags |= O_NOFOLLOW;
    }
    const Opened r = open_file(name, flags, tag, "data file");
    if (r.fd < 0) return -1;
    // A tag with a record has its emptying postponed, so an existing file keeps its bytes for now.
    // Without a record there is nothing to hang the postponed work on, and the file is cut to zero
    // length right here; if that fails, the descriptor is closed and the errno of ftruncate is put
    // back for the caller.
    if (streaminf* info = tag_info(tag, TAG_INQUIRE)) {
        if (r.created) vakstr_note_created(tag, r.fd, name, false);
        else vakkeep_opened(tag, r.fd, name, "data file");
        if (r.truncate_pending) vakstr_defer_truncate(info, r.fd, false);
    } else if (r.truncate_pending && ftruncate(r.fd, 0) != 0) {
        const int e = errno;
        close(r.fd);
        errno = e;
        return -1;
    }
    return r.fd;
}

}  // namespace vakbe

using vakbe::FdState;
using vakbe::FileState;

namespace {

bool same(const std::string& a, const char* b) { return a == b; }
const char* dname(const streaminf* info) { return info->dataname.c_str(); }

// The [[noreturn]] rests on vakerr ending the run. The operations below depend on it: they use the
// state right after this check without testing it again.
[[noreturn]] void invalid_dataset(const streaminf* info) {
    vakerr("Invalid dataset \"%s\" for tag \"%s\"\n", dname(info), info->tagname.c_str());
}

void refuse(const streaminf* info, const char* a, const char* b) {
    if (same(info->dataname, a) || same(info->dataname, b))
        vakerr("%s is invalid for file descriptor I/O for tag \"%s\"\n", info->dataname.c_str(), info->tagname.c_str());
}

std::int64_t piece_of(const streaminf* info, std::int64_t normal) {
    return info->isapipe == 1 ? vakbe::kPipePiece : normal;
}

// A read cut short by a signal: the error is cleared and the read goes on.
bool interrupted(std::FILE* f) {
    if (!std::ferror(f) || errno != EINTR) return false;
    std::clearerr(f);
    return true;
}

// Reads into buf until nbytes came or the stream ends.
std::int64_t stream_read(std::FILE* f, char* buf, std::int64_t nbytes, std::int64_t piece) {
    // A short fread is not yet the end: the bytes that came are counted first, then the loop asks
    // for the rest, and only a read of zero bytes stops it. With nbytes 100000 and piece 65536 the
    // requests are 65536 and 34464. End of stream and a real error both leave the loop here, so
    // the caller must look at ferror to tell them apart.
    std::int64_t done = 0;
    while (done < nbytes) {
        std::size_t want = static_cast<std::size_t>(std::min(piece, nbytes - done));
        std::size_t got = std::fread(buf + done, 1, want, f);
        done += static_cast<std::int64_t>(got);
        if (got < want && interrupted(f)) continue;
        if (got == 0) break;
    }
    return done;
}

}  // namespace

// ---------------------------------------------------------------- descriptors

void init_fd_io(streaminf* info) {
    info->open_func = fd_open;
    info->close_func = fd_close;
    info->read_func = fd_read;
    info->write_func = fd_write;
    info->seek_func = fd_seek;
    info->size_func = fd_size;
    info->iotype = FD_IO;
}

// The state is handed out before anything can fail, so fd_close can free it after each way out. An
// input that cannot be opened only marks the record invalid and still returns 0, whereas an output
// or scratch file that cannot be opened stops the run.
int fd_open(streaminf* info, void** state) {
    auto* st = new FdState;
    *state = st;
    const char* tag = info->tagname.c_str();
    std::string name;
    const char* mode = nullptr;
    switch (info->entrytype) {
        case STREAMIN:
            refuse(info, "follow_hdr", "stdin");
            name = expand_info(info->dataname, info);
            // The name "-1" means no data file: the open succeeds with fd left at -1, and a later
            // fd_read or fd_write ends in invalid_dataset.
            if (name == "-1") return 0;
            st->fd = vakbe::open_data_file(name.c_str(), O_RDONLY, tag);
            if (st->fd < 0) {
                vak_syserr("fd_open");
                std::fprintf(stderr, "unable to obtain input file \"%s\" for tag \"%s\"\n", name.c_str(), tag);
                info->valid = 0;
                return 0;
            }
            mode = "r";
            break;
        case STREAMOUT:
            refuse(info, "follow_hdr", "stdout");
            name = expand_info(info->dataname, nullptr);
            st->fd = vakbe::open_data_file(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, tag);
            if (st->fd < 0) {
                // Known now: the run would otherwise fail at its first write.
                vak_syserr("fd_open");
                vakerr(" unable to open output datafile %s for tag %s \n", name.c_str(), tag);
            }
            mode = "w";
            break;
        case STREAMINOUT:
        case STREAMSCR:
            name = expand_info(info->dataname, info);
            // With a header already present the existing data are kept, so this open asks for
            // neither creation nor truncation. If it fails, or there is no header, the next line
            // creates the file or marks the old contents for emptying.
            if (info->entrytype == STREAMINOUT && info->headerbuf)
                st->fd = vakbe::open_data_file(name.c_str(), O_RDWR, tag);
            if (st->fd < 0) st->fd = vakbe::open_data_file(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, tag);
            if (st->fd < 0) {
                vak_syserr("fd_open");
                vakerr("unable to open input/output datafile %s for tag %s \n", name.c_str(), tag);
            }
            if (info->entrytype == STREAMINOUT) mode = "r+";
            break;
        case STREAMSOCKOUT:
            refuse(info, "follow_hdr", "stdin");
            return 0;
    }
    if (fdordinary(st->fd)) info->backseekable = 1;
    info->streamfd = st->fd;
    // The stream shares the descriptor and its file offset, and fclose on it closes both. The mode
    // "w" given to fdopen does not truncate, so a postponed emptying stays postponed. Scratch
    // files have no mode and get no stream.
    if (mode) info->streamfile = fdopen(st->fd, mode);
    return 0;
}

int fd_close(streaminf* info, void* state) {
    auto* st = static_cast<FdState*>(state);
    if (!st) return 0;
    if (st->fd >= 0) {
        // The stdio stream made on the descriptor goes with it.
        if (info->streamfile && fileno(info->streamfile) == st->fd) {
            std::fclose(info->streamfile);
            info->streamfile = nullptr;
        } else {
            close(st->fd);
        }
        info->streamfd = -1;
    }
    delete st;
    return 0;
}

std::int64_t fd_read(streaminf* info, void* state, void* buf, std::int64_t nbytes) {
    auto* st = static_cast<FdState*>(state);
    if (!st || st->fd < 0) invalid_dataset(info);
    const std::int64_t piece = piece_of(info, vakbe::kFdPiece);
    auto* p = static_cast<char*>(buf);
    std::int64_t done = 0;
    // A pipe may deliver fewer bytes than asked, so the loop goes on until nbytes arrived or read
    // returns 0; a count below nbytes therefore means the data ended. Off a pipe, 5000000 bytes
    // are requested as 4194304 and then 805696.
    while (done < nbytes) {
        ssize_t got = read(st->fd, p + done, static_cast<std::size_t>(std::min(piece, nbytes - done)));
        if (got < 0) {
            if (errno == EINTR) continue;
            vak_syserr("fd_read()");
            vakerr("fd_read() : I/O error, tag \"%s\"\n", info->tagname.c_str());
        }
        if (got == 0) break;
        done += got;
    }
    st->curpos += done;
    return done;
}

std::int64_t fd_write(streaminf* info, void* state, const void* buf, std::int64_t nbytes) {
    auto* st = static_cast<FdState*>(state);
    if (!st || st->fd < 0) invalid_dataset(info);
    const std::int64_t piece = piece_of(info, vakbe::kFdPiece);
    const auto* p = static_cast<const char*>(buf);
    std::int64_t done = 0;
    while (done < nbytes) {
        const std::size_t want = static_cast<std::size_t>(std::min(piece, nbytes - done));
        // The gate returns the result of write, and errno is examined after it, so whatever the
        // gate does on its way out must leave errno as write set it. A partial write advances done
        // and the remainder is sent on the next round.
        const ssize_t put = vakkeep_gated([&] { return write(st->fd, p + done, want); });
        if (put < 0) {
            if (errno == EINTR) continue;
            vak_syserr("info_rite()");
            vakerr("info_rite() : I/O error, tag \"%s\"\n", info->tagname.c_str());
        }
        if (put == 0) break;
        done += put;
    }
    st->curpos += done;
    return done;
}

// whence takes 0, 1 or 2 for start, current position and end. An unknown value prints a message
// and returns the present position unmoved; a failing lseek, as on a pipe, returns -1 and leaves
// curpos as it was.
std::int64_t fd_seek(streaminf* info, void* state, std::int64_t offset, int whence) {
    auto* st = static_cast<FdState*>(state);
    if (!st) invalid_dataset(info);
    if (whence < 0 || whence > 2) {
        std::fprintf(stderr, "unknown seek type requested\n");
        return st->curpos;
    }
    off_t r = lseek(st->fd, offset, whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END);
    if (r < 0) {
        vak_syserr("fd_seek");
        return -1;
    }
    st->curpos = r;
    return st->curpos;
}

std::int64_t fd_size(streaminf* info, void* state) {
    auto* st = static_cast<FdState*>(state);
    if (!st || st->fd < 0) invalid_dataset(info);
    return fsize(st->fd);
}

// ---------------------------------------------------------------- stdio

void init_file_io(streaminf* info) {
    info->open_func = file_open;
    info->close_func = file_close;
    info->read_func = file_read;
    info->write_func = file_write;
    info->seek_func = file_seek;
    info->size_func = file_size;
    info->iotype = FILE_IO;
}

namespace {

// Marks where the data begin when they share a regular file with the history.
void place_on(streaminf* info, FileState* st, std::FILE* f) {
    st->file = f;
    // On a regular file ftello gives the offset of the next unread byte, regardless of what stdio
    // has buffered ahead. If 2048 bytes of history were consumed, seekoffset becomes 2048; a
    // failed ftello counts as 0.
    if (fdordinary(fileno(f))) {
        info->backseekable = 1;
        off_t here = ftello(f);
        st->seekoffset = here > 0 ? here : 0;
    } else {
        info->backseekable = 0;
    }
}

// With read_too set, a file that cannot be opened for both reading and writing is tried again for
// writing alone, which suffices for pure output. Callers that must read their data back pass false
// and get null instead. A null result leaves errno for their message.
std::FILE* create_stream(const std::string& name, const char* tag, bool read_too) {
    int fd = vakbe::open_data_file(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, tag);
    if (fd >= 0) return fdopen(fd, "w+");
    if (!read_too) return nullptr;
    fd = vakbe::open_data_file(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, tag);
    return fd >= 0 ? fdopen(fd, "w") : nullptr;
}

}  // namespace

int file_open(streaminf* info, void** state) {
    auto* st = new FileState;
    *state = st;
    const char* tag = info->tagname.c_str();
    const std::string& dn = info->dataname;
    const bool follow = same(dn, "follow_hdr");
    std::FILE* f = nullptr;
    switch (info->entrytype) {
        case STREAMIN:
            if (follow || same(dn, "stdout") || same(dn, "stdin")) {
                f = info->headfile ? info->headfile : stdin;
                // The stream changes owner: from here on the data state holds it and file_close
                // ends it, so the record must not keep a second pointer to it.
                info->headfile = nullptr;
                info->isapipe = isapipe(fileno(f));
                place_on(info, st, f);
            } else {
                std::string name = expand_info(dn, info);
                if (name == "-1") return 0;
                // Read and write access is tried first, and a file the user may only read falls
                // through to O_RDONLY. Only when both fail does the run stop.
                int fd = vakbe::open_data_file(name.c_str(), O_RDWR, tag);
                if (fd >= 0) {
                    f = fdopen(fd, "r+");
                } else if ((fd = vakbe::open_data_file(name.c_str(), O_RDONLY, tag)) >= 0) {
                    f = fdopen(fd, "r");
                }
                if (!f) {
                    vak_syserr("file_open");
                    vakerr("unable to obtain input file \"%s\" for tag \"%s\"\n", name.c_str(), tag);
                }
                place_on(info, st, f);
                st->seekoffset = 0;
            }
            break;
        case STREAMOUT:
        case STREAMSOCKOUT:
            if (info->entrytype == STREAMOUT && same(dn, "stdout")) {
                f = stdout;
                vak_stdout_is_data();
                info->isapipe = isapipe(fileno(f));
                place_on(info, st, f);
            } else if (follow) {
                f = info->headfile;
                if (!f) invalid_dataset(info);
                place_on(info, st, f);
                // The history may still grow, so the offset taken by place_on is provisional. On a
                // stream that cannot seek no offset is needed, because file_seek counts there from
                // curpos alone.
                st->offset_pending = info->backseekable == 1;
            } else {
                std::string name = expand_info(dn, nullptr);
                f = create_stream(name, tag, true);
                if (!f) {
                    vak_syserr("file_open");
                    vakerr(" unable to open output datafile %s for tag %s \n", name.c_str(), tag);
                }
                place_on(info, st, f);
                st->seekoffset = 0;
            }
            break;
        case STREAMINOUT: {
            std::string name = expand_info(dn, info);
            if (info->headerbuf) {
                int fd = vakbe::open_data_file(name.c_str(), O_RDWR, tag);
                if (fd >= 0) f = fdopen(fd, "r+");
            }
            if (!f) f = create_stream(name, tag, false);
            if (!f) {
                vak_syserr("file_open");
                vakerr("unable to open input/output datafile %s for tag %s \n", name.c_str(), tag);
            }
            place_on(info, st, f);
            st->seekoffset = 0;
            break;
        }
        case STREAMSCR: {
            std::string name = expand_info(dn, info);
            f = create_stream(name, tag, false);
            if (!f) {
                vak_syserr("file_open");
                vakerr("unable to open scratch datafile %s for tag %s \n", name.c_str(), tag);
            }
            place_on(info, st, f);
            st->seekoffset = 0;
            break;
        }
    }
    info->streamfile = f;
    info->streamfd = f ? fileno(f) : -1;
    return 0;
}

int file_close(streaminf* info, void* state) {
    auto* st = static_cast<FileState*>(state);
    if (!st) return 0;
    // The standard streams belong to the whole process and are only flushed; closing them would
    // cut off other users of stdin, stdout or stderr.
    if (st->file && st->file != stdin && st->file != stdout && st->file != stderr)
        vakkeep_gated([st] { return std::fclose(st->file); });
    else if (st->file)
        vakkeep_gated([st] { return std::fflush(st->file); });
    if (info->streamfile == st->file) {
        info->streamfile = nullptr;
        info->streamfd = -1;
    }
    delete st;
    return 0;
}

std::int64_t file_read(streaminf* info, void* state, void* buf, std::int64_t nbytes) {
    auto* st = static_cast<FileState*>(state);
    if (!st || !st->file) invalid_dataset(info);
    std::int64_t done = stream_read(st->file, static_cast<char*>(buf), nbytes, piece_of(info, vakbe::kFilePiece));
    // stream_read clears the error flag after an interruption and goes on, so a flag still set
    // here marks a real failure and not a signal or the end of the data.
    if (std::ferror(st->file)) {
        vak_syserr("file_read()");
        vakerr("file_read() : I/O error, tag \"%s\"\n", info->tagname.c_str());
    }
    st->curpos += done;
    return done;
}

namespace {

// The data begin after the completed history: a seek or size query before
// the first write completes it first.
void settle_offset(streaminf* info, FileState* st) {
    // Works once per open; later calls return here. The history has to be completed before the
    // position is taken, otherwise data would be placed where history text still has to go. The
    // flush matters to file_size, which measures the descriptor and cannot see bytes waiting in
    // the stdio buffer. A history of 3000 bytes gives seekoffset 3000, and the data then measure 0
    // bytes.
    if (!st->offset_pending) return;
    if (!info->ready_out) vakstr_ready_out(info);
    st->offset_pending = false;
    vakkeep_gated([st] { return std::fflush(st->file); });
    off_t here = ftello(st->file);
    st->seekoffset = here > 0 ? here : 0;
}

}  // namespace

std::int64_t file_write(streaminf* info, void* state, const void* buf, std::int64_t nbytes) {
    auto* st = static_cast<FileState*>(state);
    if (!st || !st->file) invalid_dataset(info);
    settle_offset(info, st);
    const std::int64_t piece = piece_of(info, vakbe::kFilePiece);
    const auto* p = static_cast<const char*>(buf);
    std::int64_t done = 0;
    while (done < nbytes) {
        std::size_t want = static_cast<std::size_t>(std::min(piece, nbytes - done));
        const std::size_t put = vakkeep_gated([&] { return std::fwrite(p + done, 1, want, st->file); });
        if (std::feof(st->file)) std::fprintf(stderr, "unexpected eof for tag %s\n", info->tagname.c_str());
        if (std::ferror(st->file)) {
            vak_syserr("file_write()");
            vakerr("file_write() : I/O error, tag \"%s\"\n", info->tagname.c_str());
        }
        done += static_cast<std::int64_t>(put);
        if (put == 0) break;
    }
    // fwrite may only fill the buffer, so a full disk can first show up in this flush. Flushing on
    // each call ties the error to the write that caused it and lets file_size count the new bytes.
    if (vakkeep_gated([st] { return std::fflush(st->file); }) != 0) {
        vak_syserr("file_write()");
        vakerr("file_write() : I/O error, tag \"%s\"\n", info->tagname.c_str());
    }
    st->curpos += done;
    return done;
}

namespace {

// Moves forward on a stream that cannot seek by reading and dropping bytes. From curpos 1000 to
// 21000 the requests are 8192, 8192 and 3616 bytes. If the stream ends early, the position reached
// is returned, which is then smaller than the one asked for, so callers must compare it. Bytes
// received before an interruption are counted before the retry.
std::int64_t discard(streaminf* info, FileState* st, std::int64_t count) {
    std::vector<char> scratch(static_cast<std::size_t>(vakbe::kDiscardPiece));
    while (count > 0) {
        std::size_t want = static_cast<std::size_t>(std::min(count, vakbe::kDiscardPiece));
        std::size_t got = std::fread(scratch.data(), 1, want, st->file);
        if (got < want && interrupted(st->file)) {
            st->curpos += static_cast<std::int64_t>(got);
            count -= static_cast<std::int64_t>(got);
            continue;
        }
        if (std::ferror(st->file)) vakerr("sseek(): I/O error in seek for tag \"%s\"\n", info->tagname.c_str());
        st->curpos += static_cast<std::int64_t>(got);
        count -= static_cast<std::int64_t>(got);
        if (got == 0) break;
    }
    return st->curpos;
}

}  // namespace

std::int64_t file_seek(streaminf* info, void* state, std::int64_t offset, int whence) {
    auto* st = static_cast<FileState*>(state);
    if (!st || !st->file) invalid_dataset(info);
    if (info->backseekable == 1) {
        settle_offset(info, st);
        int rc;
        switch (whence) {
            // Only the absolute case adds seekoffset, as the caller's positions start at the data.
            // With seekoffset 2880, a seek to 100 goes to byte 2980 of the file, and the
            // subtraction below turns that back into curpos 100.
            case 0: rc = fseeko(st->file, offset + st->seekoffset, SEEK_SET); break;
            case 1: rc = fseeko(st->file, offset, SEEK_CUR); break;
            case 2: rc = fseeko(st->file, offset, SEEK_END); break;
            default:
                std::fprintf(stderr, "unknown seek type requested\n");
                return st->curpos;
        }
        if (rc != 0) {
            vak_syserr("file_seek");
            return -1;
        }
        st->curpos = ftello(st->file) - st->seekoffset;
        return st->curpos;
    }
    // On a stream that cannot seek, only forward moves are possible. Seeking to the current
    // position is allowed and discards nothing; a backward move or one relative to the end returns
    // -1 without consuming input.
    switch (whence) {
        case 0:
            if (offset < st->curpos) {
                std::fprintf(stderr, "backwards absolute seek on stream device \n");
                return -1;
            }
            return discard(info, st, offset - st->curpos);
        case 1:
            if (offset < 0) {
                std::fprintf(stderr, "backwards relative seek on stream device \n");
                return -1;
            }
            return discard(info, st, offset);
        case 2:
            std::fprintf(stderr, "seek relative to end on stream device \n");
            return -1;
        default:
            std::fprintf(stderr, "unknown seek type requested\n");
            return -1;
    }
}

std::int64_t file_size(streaminf* info, void* state) {
    auto* st = static_cast<FileState*>(state);
    if (!st || !st->file) invalid_dataset(info);
    // A pipe has no length to report, so 0 stands for an unknown size and does not mean that no
    // data will come.
    if (info->isapipe == 1 || isapipe(fileno(st->file))) return 0;
    settle_offset(info, st);
    // Only the data are counted: a file of 5000 bytes whose history takes 3000 yields 2000. The
    // offset must be settled first, or the provisional one would count part of the history as
    // data.
    return fsize(fileno(st->file)) - st->seekoffset;
}

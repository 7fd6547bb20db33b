// Stand-ins for the data-placement and back-end layer, defined weak: the
// layer's own definitions replace them. Remove this file once that layer
// defines open_instream, open_inoutstream, open_outstream, open_scrstream,
// init_fd_io, init_file_io, init_multifd_io and expandnm.
//
// Data names: the history's entry "in" for inputs (parameter "in" first for
// tag "in"), "<tag>.out" or "out" for new data sets, else "follow_hdr" for a
// piped history, else the data path followed by the history's file name and
// "@". Back ends: one file descriptor, or the history's own stream.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "vak_datapath.h"
#include "vak_hetch.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"

#define VAK_WEAK __attribute__((weak))

namespace {

// Looks an entry up in the record's own history text, giving nothing when no text was read or when
// vakstrpar finds no value. The buffer has one zeroed byte more than the room passed on, so 4096
// characters still leave a terminator.
std::optional<std::string> history_text(streaminf* info, const char* name) {
    if (!info->headerbuf) return std::nullopt;
    std::vector<char> v(4097, '\0');
    if (vakstrpar(info, name, "s", v.data(), 4096) <= 0) return std::nullopt;
    return std::string(v.data());
}

// Picks the data name for a new data set; the first match wins. A tag "vel" asks for the parameter
// "vel.out", whose value is returned as it stands, while the plain "out" is asked for by tag "out"
// alone and goes through expand_name. The last two cases read isapipe and headername, so the
// history must be open before this runs.
std::string new_name(streaminf* info) {
    if (auto p = vak_text_param((info->tagname + ".out").c_str())) return *p;
    if (info->tagname == "out")
        if (auto p = vak_text_param("out")) return *p == "stdout" ? "follow_hdr" : expand_name(*p);
    if (info->isapipe) return "follow_hdr";
    std::string path;
    datapath(path);
    return makenames(path, vak_tail(info->headername), false);
}

struct FdState {
    int fd = -1;
    std::int64_t curpos = 0;
};

// Opens the data under their expanded name and hands the state over before anything can fail, so
// that sfd_close can free it on each path. A failed open still returns 0: the caller has to look
// at info->valid.
int sfd_open(streaminf* info, void** state) {
    auto* s = new FdState();
    *state = s;
    const std::string name = expandnm(info->dataname, info->tagname.c_str());
    int flags = 0;
    const char* mode = nullptr;
    switch (info->entrytype) {
        case STREAMIN:
            // An input without data stays valid with descriptor -1; a later read, write, seek or
            // size call then ends in live().
            if (name == "-1") return 0;
            flags = O_RDONLY;
            mode = "r";
            break;
        case STREAMOUT:
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            mode = "w";
            break;
        case STREAMINOUT:
            // History text means the data set existed before, so its data are kept; without it the
            // data set is new and starts empty.
            flags = info->headerbuf ? O_RDWR : (O_RDWR | O_CREAT | O_TRUNC);
            mode = "r+";
            break;
        default:
            flags = O_RDWR | O_CREAT | O_TRUNC;
            break;
    }
    s->fd = ::open(name.c_str(), flags | O_CLOEXEC, 0664);
    // With history text the first attempt has no O_CREAT, so a missing data file fails there and
    // is created here.
    if (s->fd < 0 && info->entrytype == STREAMINOUT)
        s->fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (s->fd < 0) {
        vak_syserr("fd_open");
        info->valid = 0;
        return 0;
    }
    if (fdordinary(s->fd)) info->backseekable = 1;
    info->streamfd = s->fd;
    // The stream gets its own duplicate, so that closing one of the two descriptors leaves the
    // other usable. Both share one file offset. Kinds without a mode get no stream.
    if (mode) info->streamfile = fdopen(dup(s->fd), mode);
    return 0;
}

// Closes the state's own descriptor and accepts a null state; the duplicate behind
// info->streamfile is left open.
int sfd_close(streaminf*, void* state) {
    auto* s = static_cast<FdState*>(state);
    if (!s) return 0;
    if (s->fd >= 0) ::close(s->fd);
    delete s;
    return 0;
}

// Gate for the data operations: the callers use the result unchecked, so they count on vakerr not
// returning.
FdState* live(streaminf* info, void* state) {
    auto* s = static_cast<FdState*>(state);
    if (!s || s->fd < 0)
        vakerr("Invalid dataset \"%s\" for tag \"%s\"\n", info->dataname.c_str(),
               info->tagname.c_str());
    return s;
}

// Repeats the system call until n bytes are in or the data end, because a pipe may deliver 10000
// bytes in several pieces. A count below n therefore means end of data, and an error goes to
// vakerr.
std::int64_t sfd_read(streaminf* info, void* state, void* buf, std::int64_t n) {
    FdState* s = live(info, state);
    std::int64_t got = 0;
    while (got < n) {
        ssize_t r = ::read(s->fd, static_cast<char*>(buf) + got, static_cast<std::size_t>(n - got));
        if (r < 0) {
            vak_syserr("fd_read()");
            vakerr("fd_read() : I/O error, tag \"%s\"\n", info->tagname.c_str());
        }
        if (r == 0) break;
        got += r;
    }
    s->curpos += got;
    return got;
}

// Continues after partial writes, just as sfd_read does after partial reads.
std::int64_t sfd_write(streaminf* info, void* state, const void* buf, std::int64_t n) {
    FdState* s = live(info, state);
    std::int64_t done = 0;
    while (done < n) {
        ssize_t w = ::write(s->fd, static_cast<const char*>(buf) + done,
                            static_cast<std::size_t>(n - done));
        if (w < 0) {
            vak_syserr("info_rite()");
            vakerr("info_rite() : I/O error, tag \"%s\"\n", info->tagname.c_str());
        }
        // A write that takes nothing would otherwise repeat forever; the short count tells the
        // caller.
        if (w == 0) break;
        done += w;
    }
    s->curpos += done;
    return done;
}

// A refused seek, as on a pipe, returns -1 and leaves curpos as it was.
vak_file_size_t sfd_seek(streaminf* info, void* state, vak_off_t off, int whence) {
    FdState* s = live(info, state);
    off_t p = ::lseek(s->fd, off, whence);
    if (p < 0) return -1;
    s->curpos = p;
    return p;
}

vak_file_size_t sfd_size(streaminf* info, void* state) { return fsize(live(info, state)->fd); }

// State for data that share a stream with the history: seekoffset is the file position where the
// data begin, and curpos counts from there.
struct FileState {
    std::FILE* file = nullptr;
    std::int64_t curpos = 0;
    std::int64_t seekoffset = 0;
};

int sfile_open(streaminf* info, void** state) {
    auto* s = new FileState();
    *state = s;
    if (info->entrytype == STREAMIN) {
        // An input hands its history stream over to the data side; clearing headfile leaves one
        // holder, so the stream is not closed twice. The other kinds go on sharing headfile.
        s->file = info->headfile ? info->headfile : stdin;
        info->headfile = nullptr;
    } else if (info->dataname == "stdout") {
        s->file = stdout;
    } else {
        s->file = info->headfile;
    }
    if (!s->file) {
        info->valid = 0;
        return 0;
    }
    info->isapipe = isapipe(fileno(s->file));
    info->backseekable = fdordinary(fileno(s->file));
    // The stream stands just behind the history now, so this position becomes data offset 0. It
    // has to be taken before the first read. On a pipe it stays 0.
    if (info->backseekable) s->seekoffset = std::ftell(s->file);
    info->streamfile = s->file;
    info->streamfd = fileno(s->file);
    return 0;
}

// Frees the state alone; the stream is still referenced by the record.
int sfile_close(streaminf*, void* state) {
    delete static_cast<FileState*>(state);
    return 0;
}

std::int64_t sfile_read(streaminf*, void* state, void* buf, std::int64_t n) {
    auto* s = static_cast<FileState*>(state);
    std::int64_t got = static_cast<std::int64_t>(std::fread(buf, 1, static_cast<std::size_t>(n), s->file));
    s->curpos += got;
    return got;
}

std::int64_t sfile_write(streaminf*, void* state, const void* buf, std::int64_t n) {
    auto* s = static_cast<FileState*>(state);
    std::int64_t done =
        static_cast<std::int64_t>(std::fwrite(buf, 1, static_cast<std::size_t>(n), s->file));
    // Flushed at once, so that the bytes are out before something else writes through streamfd,
    // the same descriptor.
    std::fflush(s->file);
    s->curpos += done;
    return done;
}

// Translates between data offsets and file positions. With data starting at byte 512, offset 100
// from the start (whence 0) seeks to 612 and returns 100. The other two whence values need no
// shift on the way in, but their result is relative too.
vak_file_size_t sfile_seek(streaminf*, void* state, vak_off_t off, int whence) {
    auto* s = static_cast<FileState*>(state);
    if (whence == 0) off += s->seekoffset;
    if (std::fseek(s->file, off, whence) != 0) return -1;
    s->curpos = std::ftell(s->file) - s->seekoffset;
    return s->curpos;
}

// Size of the data without the history in front: 1512 bytes in the file with an offset of 512 give
// 1000.
vak_file_size_t sfile_size(streaminf*, void* state) {
    auto* s = static_cast<FileState*>(state);
    return fsize(fileno(s->file)) - s->seekoffset;
}

}  // namespace

// Without a name the record becomes invalid and no back end is installed, so its function pointers
// stay as they were.
VAK_WEAK void open_instream(streaminf* info) {
    std::optional<std::string> in;
    if (info->tagname == "in") in = vak_text_param("in");
    if (!in) in = history_text(info, "in");
    if (!in) {
        info->format_num = -1;
        info->valid = 0;
        return;
    }
    // Standard input as such belongs to tag "in"; for another tag the same word means that the
    // data follow its own history.
    info->dataname = *in == "stdin" ? (info->tagname == "in" ? "stdin" : "follow_hdr") : *in;
    info->format_num = 0;
    if (auto f = history_text(info, "data_format")) {
        info->format_num = get_format_num(f->c_str());
        if (info->format_num < 0)
            vakerr("unknown data format: %s \n %s \n", f->c_str(),
                   "known types are xdr..., native.., cm..., and figra");
    }
    init_io(info);
}

// An entry of "-1" means that no data were written yet, so it is treated like a missing one and a
// new name is made.
VAK_WEAK void open_inoutstream(streaminf* info) {
    auto in = history_text(info, "in");
    info->dataname = (in && *in != "-1") ? *in : new_name(info);
    init_io(info);
}

VAK_WEAK void open_outstream(streaminf* info) {
    info->dataname = new_name(info);
    init_io(info);
}

VAK_WEAK void open_scrstream(streaminf* info) {
    info->dataname = new_name(info);
    init_io(info);
}

// The six functions belong together: they cast the state to FdState, so mixing in one from the
// other back end would misread it.
VAK_WEAK void init_fd_io(streaminf* info) {
    info->open_func = sfd_open;
    info->close_func = sfd_close;
    info->read_func = sfd_read;
    info->write_func = sfd_write;
    info->seek_func = sfd_seek;
    info->size_func = sfd_size;
}

VAK_WEAK void init_file_io(streaminf* info) {
    info->open_func = sfile_open;
    info->close_func = sfile_close;
    info->read_func = sfile_read;
    info->write_func = sfile_write;
    info->seek_func = sfile_seek;
    info->size_func = sfile_size;
}

VAK_WEAK void init_multifd_io(streaminf* info) {
    vakerr("data of tag \"%s\" split over several files are not supported\n",
           info->tagname.c_str());
}

// Replaces a leading variable by its value and keeps the rest from the first slash on: with the
// value "/data" and the rest "/a/b@" the result is "/data/a/b@". Without a slash the value stands
// alone, and an unset variable goes to vakerr.
VAK_WEAK std::string expandnm(const std::string& name, const char* tag) {
    if (auto var = envhead(name)) {
        const char* v = std::getenv(var->c_str());
        if (!v) vakerr("Unable to obtain pathname variable %s\n", var->c_str());
        const std::size_t slash = name.find('/');
        return std::string(v) + (slash == std::string::npos ? "" : name.substr(slash));
    }
    return name;
}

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

#include "vak_datapath.h"
#include "vak_fsprobe.h"
#include "vak_history.h"
#include "vak_keep.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace vakbe {

namespace {

int open_retried(const char* name, int flags) {
    int fd;
    do {
        fd = open(name, flags | O_CLOEXEC, 0664);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A FIFO or a socket under a file name: opening or reading it can wait
// forever for a peer.
bool waits_for_peer(mode_t m) { return S_ISFIFO(m) || S_ISSOCK(m); }

// The process's own standard streams, whatever name reaches them
// (/dev/stdin, /proc/self/fd/1).
bool standard_stream(const struct stat& st) {
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat s;
        if (fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return true;
    }
    return false;
}

[[noreturn]] void refuse_kind(const char* what, const char* name, const char* tag, mode_t m) {
    const std::string of_tag = tag ? std::string(" of tag ") + tag : std::string();
    vakerr("%s \"%s\"%s is %s, not a regular file; a pipe is taken only as a standard "
           "stream or from the library's own hand-over\n",
           what, name, of_tag.c_str(), S_ISFIFO(m) ? "a FIFO" : "a socket");
}

// What a message is about: "history h.H for tag \"o\"", or without a tag
// (the file utility) "file h.H".
std::string subject(const char* what, const std::string& name, const char* tag) {
    std::string s = std::string(what) + " " + name;
    if (tag) s += std::string(" for tag \"") + tag + "\"";
    return s;
}

// ---- a file opened for writing, one component of its path at a time ------

// A directory whose names another user than root may have made (root can
// reach any file anyway).
bool of_another_user(const struct stat& dir) { return dir.st_uid != geteuid() && dir.st_uid != 0; }

constexpr int kMaxLinks = 40;

// The way to a file to be written, walked from the current or the root
// directory; each directory reached is held open, so what was checked is
// what is opened.
class WritePath {
public:
    WritePath(const char* name, const char* tag, const char* what) : name_(name), tag_(tag), what_(what) {}
    ~WritePath() {
        if (dir_ >= 0) close(dir_);
    }
    WritePath(const WritePath&) = delete;
    WritePath& operator=(const WritePath&) = delete;

    // The file opened with flags, or fd -1 with errno set. A symbolic link on
    // the way, the last name included, is followed only when it lies in a
    // directory others cannot write, or belongs to the user or to that
    // directory's owner; the last name, when it is a link, is refused in a
    // directory of another user and when flags hold O_NOFOLLOW. Every refusal
    // of a link stops the run naming the link. With O_CREAT|O_EXCL an
    // existing name is never opened.
    Opened open(int flags, bool kept = false) {
        Opened r;
        errno = ENOENT;
        if (name_.empty() || !start(name_[0] == '/')) return r;
        push(name_);
        const bool keep_last = (flags & O_NOFOLLOW) != 0;
        flags |= O_NOFOLLOW;
        while (!rest_.empty()) {
            const std::string c = rest_.back();
            rest_.pop_back();
            struct stat ds;
            if (fstat(dir_, &ds) != 0) return r;
            if (!rest_.empty()) {
                const int fd = openat_retried(dir_, c, O_PATH | O_DIRECTORY | O_NOFOLLOW);
                if (fd >= 0) {
                    enter(fd, c);
                } else if ((errno != ENOTDIR && errno != ELOOP) || !follow(c, ds, ENOTDIR)) {
                    return r;
                }
                continue;
            }
            r.others_write = others_may_write(ds);
            // An existing file is opened as it is; a new one is created,
            // through the keeping where kept (a name that appears meanwhile
            // is opened as existing).
            for (int tries = 0; tries < 3; ++tries) {
                if (!(flags & O_EXCL) && ((r.fd = openat_retried(dir_, c, flags & ~O_CREAT)) >= 0 || errno != ENOENT))
                    break;
                if (!(flags & O_CREAT)) return r;
                r.fd = kept ? vakkeep_create(dir_, c, name_, flags, tag_, what_)
                            : openat_retried(dir_, c, flags | O_EXCL, 0664);
                if (r.fd >= 0) {
                    r.created = true;
                    return r;
                }
                if (errno != EEXIST || (flags & O_EXCL)) return r;
            }
            if (r.fd >= 0) return r;
            const int e = errno;
            struct stat st;
            // A FIFO without a reader refuses a writer (ENXIO).
            if (e == ENXIO && fstatat(dir_, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && waits_for_peer(st.st_mode))
                refuse_kind(what_, name_.c_str(), tag_, st.st_mode);
            errno = e;
            if (e != ELOOP) return r;
            if (keep_last)
                refuse_link(c, "; data files in the per-user directory under /tmp are never opened through a link");
            if (of_another_user(ds))
                refuse_link(c, ", which lies in a directory of another user: a file there is created, never taken "
                               "over through a link");
            if (vakfsprobe::in_proc(dir_)) {
                r.fd = openat_retried(dir_, c, flags & ~O_NOFOLLOW);
                return r;
            }
            if (!follow(c, ds, ELOOP)) return r;
            // A link names a file that exists, as the system's open without
            // O_EXCL finds it; one to a directory names none to write.
            flags &= ~O_CREAT;
            errno = EISDIR;
        }
        return r;
    }

private:
    bool start(bool root) {
        if (dir_ >= 0) close(dir_);
        dir_ = ::open(root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        at_.assign(root ? 1 : 0, '/');
        return dir_ >= 0;
    }

    // The components of path go before those still to walk.
    void push(const std::string& path) {
        const auto parts = vakdp::split(path, '/');
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (!it->empty()) rest_.push_back(*it);
    }

    void enter(int fd, const std::string& c) {
        close(dir_);
        dir_ = fd;
        at_ += c + "/";
    }

    [[noreturn]] void refuse_link(const std::string& c, const char* why) const {
        vakerr("%s is the link %s%s%s\n", subject(what_, name_, tag_).c_str(), at_.c_str(), c.c_str(), why);
    }

    // Follows the link c of the directory reached (ds), or stops the run when
    // the link protection forbids it. False with errno set when c cannot be
    // followed (not_link when it is no link).
    bool follow(const std::string& c, const struct stat& ds, int not_link) {
        const int lfd = openat_retried(dir_, c, O_PATH | O_NOFOLLOW);
        if (lfd < 0) return false;
        struct stat ls;
        if (fstat(lfd, &ls) != 0 || !S_ISLNK(ls.st_mode)) {
            close(lfd);
            errno = not_link;
            return false;
        }
        if (!trusted_in(ds, ls)) {
            close(lfd);
            vakerr("%s is reached through the link %s%s, which lies in a directory writable by others and "
                   "belongs neither to you nor to that directory's owner\n",
                   subject(what_, name_, tag_).c_str(), at_.c_str(), c.c_str());
        }
        if (++links_ > kMaxLinks) {
            close(lfd);
            errno = ELOOP;
            return false;
        }
        if (vakfsprobe::in_proc(dir_) && !rest_.empty()) {
            close(lfd);
            const int fd = openat_retried(dir_, c, O_PATH | O_DIRECTORY);
            if (fd < 0) return false;
            enter(fd, c);
            return true;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlinkat(lfd, "", target.data(), target.size());
        close(lfd);
        if (n < 0) return false;
        if (n == 0 || n >= PATH_MAX) {
            errno = n == 0 ? ENOENT : ENAMETOOLONG;
            return false;
        }
        target.resize(static_cast<std::size_t>(n));
        if (target[0] == '/' && !start(true)) return false;
        push(target);
        return true;
    }

    const std::string name_;
    const char* tag_;
    const char* what_;
    int dir_ = -1;
    std::string at_;                 // the directory reached, as the walk spelled it
    std::vector<std::string> rest_;  // components still to walk, the next one last
    int links_ = 0;
};

}  // namespace

int openat_retried(int dir, const std::string& name, int flags, mode_t mode) {
    int fd;
    do {
        fd = openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::optional<std::string> file_text(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

bool others_may_write(const struct stat& dir) { return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool trusted_in(const struct stat& dir, const struct stat& entry) {
    return !others_may_write(dir) || entry.st_uid == geteuid() || entry.st_uid == dir.st_uid;
}

Opened open_file(const char* name, int flags, const char* tag, const char* what) {
    Opened r;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~(O_TRUNC | O_EXCL);
    // Without blocking: a FIFO planted under the name must not hold the run.
    flags |= O_NONBLOCK;
    if (writing) {
        vakkeep_opening(name, tag, what);
        // A file created for a tag is created through the keeping.
        r = WritePath(name, tag, what).open(flags, tag && tag_info(tag, TAG_INQUIRE));
        if (r.fd < 0) return r;
    } else {
        vakkeep_opening(name, tag, what);
        r.fd = open_retried(name, flags);
        if (r.fd < 0) {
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
    if (waits_for_peer(st.st_mode) && !standard_stream(st))
        refuse_kind(what, name, tag, st.st_mode);
    if (shared && !r.created && (!S_ISREG(st.st_mode) || st.st_uid != geteuid()))
        vakerr("%s lies in a directory writable by others and is not a regular file of your own\n",
               subject(what, name, tag).c_str());
    const int fl = fcntl(r.fd, F_GETFL);
    if (fl >= 0) fcntl(r.fd, F_SETFL, fl & ~O_NONBLOCK);
    r.truncate_pending = truncate && !r.created && S_ISREG(st.st_mode) && st.st_size > 0;
    return r;
}

NewFile create_new_file(const std::string& prefix, const std::string& suffix, const char* tag, const char* what) {
    std::random_device seed;
    std::mt19937 gen(seed());
    std::uniform_int_distribution<int> number(0, std::numeric_limits<int>::max());
    NewFile f;
    for (int tries = 0; tries < 100; ++tries) {
        f.name = prefix + std::to_string(number(gen)) + suffix;
        const Opened r = WritePath(f.name.c_str(), tag, what).open(O_RDWR | O_CREAT | O_EXCL);
        if (r.fd >= 0) {
            f.fd = r.fd;
            return f;
        }
        if (errno != EEXIST) return f;
    }
    return f;
}

int open_directory(const std::string& dir, const char* tag, const char* what) {
    // The root directory: no name to walk.
    if (!dir.empty() && dir.find_first_not_of('/') == std::string::npos)
        return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return WritePath(dir.c_str(), tag, what).open(O_RDONLY | O_DIRECTORY).fd;
}

int open_data_file(const char* name, int flags, const char* tag) {
    if (vakdp::in_default_dir(name)) {
        std::string dir = name;
        dir.erase(dir.rfind('/') + 1);
        vakdp::check_private_dir(dir, tag, (flags & O_CREAT) != 0);
        flags |= O_NOFOLLOW;
    }
    const Opened r = open_file(name, flags, tag, "data file");
    if (r.fd < 0) return -1;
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
    if (fdordinary(fileno(f))) {
        info->backseekable = 1;
        off_t here = ftello(f);
        st->seekoffset = here > 0 ? here : 0;
    } else {
        info->backseekable = 0;
    }
}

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
                info->headfile = nullptr;
                info->isapipe = isapipe(fileno(f));
                place_on(info, st, f);
            } else {
                std::string name = expand_info(dn, info);
                if (name == "-1") return 0;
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
    if (vakkeep_gated([st] { return std::fflush(st->file); }) != 0) {
        vak_syserr("file_write()");
        vakerr("file_write() : I/O error, tag \"%s\"\n", info->tagname.c_str());
    }
    st->curpos += done;
    return done;
}

namespace {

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
    if (info->isapipe == 1 || isapipe(fileno(st->file))) return 0;
    settle_offset(info, st);
    return fsize(fileno(st->file)) - st->seekoffset;
}

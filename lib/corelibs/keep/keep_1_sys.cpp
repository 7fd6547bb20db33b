#include "keep_1_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "guarded_exit.h"

namespace vaksys {

namespace {

void (*g_fatal)(const char* line) = nullptr;

// A directory whose names another user than root may have made (root can
// reach any file anyway).
bool of_another_user(const struct stat& dir) { return dir.st_uid != geteuid() && dir.st_uid != 0; }

constexpr int kMaxLinks = 40;

// How long a FUSE mount may give a name made or removed through another
// mount (or on its server) as it was: its cache of names lasts a second.
constexpr std::chrono::milliseconds kNamesCached{2500};

// A pause before an answer is asked again: false once until has come;
// errno kept.
bool paused(std::chrono::steady_clock::time_point until) {
    if (std::chrono::steady_clock::now() >= until) return false;
    const int e = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    errno = e;
    return true;
}

// Whether the directory open on dir lists name (the file system's own
// answer: a listing is not cached where names are); errno kept.
bool lists(int dir, const std::string& name) {
    const int e = errno;
    bool found = false;
    const int fd = openat_retried(dir, ".", O_RDONLY | O_DIRECTORY);
    if (DIR* d = fd >= 0 ? fdopendir(fd) : nullptr) {
        while (const dirent* ent = readdir(d))
            if (name == ent->d_name) {
                found = true;
                break;
            }
        closedir(d);
    } else if (fd >= 0) {
        close(fd);
    }
    errno = e;
    return found;
}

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
    Walked open(int flags, Create create = nullptr) {
        Walked r;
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
            // by create where given (a name that appears meanwhile is
            // opened as existing). An answer the directory's own listing
            // contradicts is tried again until the mount's cache of names
            // has passed.
            const auto until = std::chrono::steady_clock::now() + kNamesCached;
            for (int tries = 0;; ++tries) {
                if (!(flags & O_EXCL) && ((r.fd = openat_retried(dir_, c, flags & ~O_CREAT)) >= 0 || errno != ENOENT))
                    break;
                if (!(flags & O_CREAT)) {
                    if (cached_name(c, until)) continue;
                    if (lists(dir_, c)) names_cached();
                    return r;
                }
                r.fd = create ? create(dir_, c, name_, flags, tag_, what_)
                              : openat_retried(dir_, c, flags | O_EXCL, 0664);
                if (r.fd >= 0) {
                    r.created = true;
                    return r;
                }
                // Absent to an open and present to a creation: one of the
                // answers is the cache's.
                if (errno != EEXIST || (flags & O_EXCL)) return r;
                if (tries >= 2 && !paused(until)) names_cached();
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
            if (in_proc(dir_)) {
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
    // An open found name absent though the directory lists it: after a
    // pause, true while until has not come; errno kept.
    bool cached_name(const std::string& name, std::chrono::steady_clock::time_point until) const {
        return lists(dir_, name) && paused(until);
    }

    bool start(bool root) {
        if (dir_ >= 0) close(dir_);
        dir_ = ::open(root ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        at_.assign(root ? 1 : 0, '/');
        return dir_ >= 0;
    }

    // The components of path go before those still to walk.
    void push(const std::string& path) {
        for (std::size_t end = path.size(); end > 0;) {
            const std::size_t slash = path.rfind('/', end - 1);
            const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
            if (end > from) rest_.push_back(path.substr(from, end - from));
            if (slash == std::string::npos) break;
            end = slash;
        }
    }

    void enter(int fd, const std::string& c) {
        close(dir_);
        dir_ = fd;
        at_ += c + "/";
    }

    // The answers on the file's name still disagree once the cache of names
    // should have passed.
    [[noreturn]] void names_cached() const {
        fatal(subject(what_, name_, tag_) +
              ": the file system still gives its name as there and as not there in turn after " +
              std::to_string(kNamesCached.count() / 1000) + "." + std::to_string(kNamesCached.count() / 100 % 10) +
              " s (a FUSE mount's cache of names, the name made or removed through another mount or on the "
              "server); run this command again once that cache has passed");
    }

    [[noreturn]] void refuse_link(const std::string& c, const char* why) const {
        fatal(subject(what_, name_, tag_) + " is the link " + at_ + c + why);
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
            fatal(subject(what_, name_, tag_) + " is reached through the link " + at_ + c +
                  ", which lies in a directory writable by others and belongs neither to you nor to that "
                  "directory's owner");
        }
        if (++links_ > kMaxLinks) {
            close(lfd);
            errno = ELOOP;
            return false;
        }
        if (in_proc(dir_) && !rest_.empty()) {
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

bool flag_refused(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP; }

void fatal(const std::string& line) {
    if (g_fatal) g_fatal(line.c_str());
    core::guarded_exit(core::kExitFatal, [&line] {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    });
}

void on_fatal(void (*end)(const char* line)) { g_fatal = end; }

void require_failed(const char* cond, const char* file, int line) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s:%d: Assertion `%s' failed.\n", program_invocation_name, file, line, cond);
    std::fflush(stderr);
    std::abort();
}

bool waits_for_peer(mode_t m) { return S_ISFIFO(m) || S_ISSOCK(m); }

std::string subject(const char* what, const std::string& name, const char* tag) {
    std::string s = std::string(what) + " " + name;
    if (tag) s += std::string(" for tag \"") + tag + "\"";
    return s;
}

void refuse_kind(const char* what, const char* name, const char* tag, mode_t m) {
    const std::string of_tag = tag ? std::string(" of tag ") + tag : std::string();
    fatal(std::string(what) + " \"" + name + "\"" + of_tag + " is " + (S_ISFIFO(m) ? "a FIFO" : "a socket") +
          ", not a regular file; a pipe is taken only as a standard stream or from the library's own hand-over");
}

Walked open_walked(const char* name, int flags, const char* tag, const char* what, Create create) {
    return WritePath(name, tag, what).open(flags, create);
}

int open_directory(const std::string& dir, const char* tag, const char* what) {
    // The root directory: no name to walk.
    if (!dir.empty() && dir.find_first_not_of('/') == std::string::npos)
        return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return WritePath(dir.c_str(), tag, what).open(O_RDONLY | O_DIRECTORY).fd;
}

bool in_proc(int dir) {
    struct statfs fs;
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace vaksys

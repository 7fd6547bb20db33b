#include "vak_journal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vak_backend.h"
#include "vak_datapath.h"
#include "vak_start.h"

namespace vakjournal {

namespace {

constexpr std::string_view kHeader = "wemva run journal 1\n";
constexpr const char* kKinds[] = {"keep", "create", "created", "link", "private"};

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::string joined(const std::string& dir, const std::string& name) {
    return dir + (dir.ends_with('/') ? "" : "/") + name;
}

std::string leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The names in dir; none when it cannot be read.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

bool write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A field of an entry: backslash, tab and newline escaped, so that any name
// fits on one line.
std::string escaped(const std::string& field) {
    std::string out;
    for (const char c : field) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out += field[i];
            continue;
        }
        if (++i == field.size()) return std::nullopt;
        if (field[i] == '\\') out += '\\';
        else if (field[i] == 't') out += '\t';
        else if (field[i] == 'n') out += '\n';
        else return std::nullopt;
    }
    return out;
}

// A path as the journal of run in dir holds it: relative to dir when it lies
// under it, and a copy beside its file as "".
std::string held_as(const std::string& path, const std::string& dir) {
    const std::string under = dir.ends_with('/') ? dir : dir + "/";
    return path.starts_with(under) && path.size() > under.size() ? path.substr(under.size()) : path;
}

std::string line_of(const Entry& e, const std::string& dir, const std::string& run) {
    std::string line = kKinds[e.kind];
    line += '\t' + escaped(held_as(e.path, dir));
    if (e.kind == Entry::keep)
        line += '\t' + (e.copy == e.path + kBeforeRun + run ? std::string() : escaped(held_as(e.copy, dir))) + '\t' +
                std::to_string(static_cast<unsigned long long>(e.ino));
    if (e.kind == Entry::created)
        line += '\t' + std::to_string(static_cast<unsigned long long>(e.dev)) + '\t' +
                std::to_string(static_cast<unsigned long long>(e.ino));
    return line + '\n';
}

// The entries of the text of run's journal in dir; none when it is not one.
// A last line without its newline (cut by a crash) was never synced and is
// left out.
std::optional<std::vector<Entry>> parse(const std::string& text, const std::string& dir, const std::string& run) {
    // A journal cut in its making lists nothing.
    if (text.size() < kHeader.size() && kHeader.starts_with(text)) return std::vector<Entry>{};
    if (!text.starts_with(kHeader)) return std::nullopt;
    const auto full = [&](const std::string& path) { return path.starts_with('/') ? path : joined(dir, path); };
    std::vector<Entry> entries;
    std::size_t at = kHeader.size();
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        std::vector<std::string_view> fields;
        const std::string_view line(text.data() + at, end - at);
        for (std::size_t p = 0;;) {
            const std::size_t tab = line.find('\t', p);
            fields.push_back(line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p));
            if (tab == std::string_view::npos) break;
            p = tab + 1;
        }
        const auto kind = std::find(std::begin(kKinds), std::end(kKinds), fields[0]);
        if (kind == std::end(kKinds)) return std::nullopt;
        Entry e{static_cast<Entry::Kind>(kind - std::begin(kKinds)), {}, {}, 0, 0};
        // A kept file's inode number is missing from journals of earlier
        // versions.
        const std::size_t want = e.kind == Entry::keep || e.kind == Entry::created ? 4 : 2;
        if (fields.size() != want && !(e.kind == Entry::keep && fields.size() == 3)) return std::nullopt;
        const auto path = unescaped(fields[1]);
        if (!path || path->empty()) return std::nullopt;
        e.path = full(*path);
        if (e.kind == Entry::keep) {
            const auto copy = unescaped(fields[2]);
            if (!copy) return std::nullopt;
            e.copy = copy->empty() ? e.path + kBeforeRun + run : full(*copy);
            if (fields.size() == 4) {
                if (!digits(fields[3])) return std::nullopt;
                e.ino = static_cast<ino_t>(std::strtoull(std::string(fields[3]).c_str(), nullptr, 10));
            }
        }
        if (e.kind == Entry::created) {
            if (!digits(fields[2]) || !digits(fields[3])) return std::nullopt;
            e.dev = static_cast<dev_t>(std::strtoull(std::string(fields[2]).c_str(), nullptr, 10));
            e.ino = static_cast<ino_t>(std::strtoull(std::string(fields[3]).c_str(), nullptr, 10));
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// The text of a small file of the user's (a link), or none.
std::optional<std::string> small_text(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 4 * PATH_MAX) {
        text.emplace(static_cast<std::size_t>(st.st_size), '\0');
        if (read(fd, text->data(), text->size()) != static_cast<ssize_t>(text->size())) text.reset();
    }
    close(fd);
    return text;
}

std::string whole_text(int fd) {
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

bool same_file(const std::string& path, const struct stat& st) {
    struct stat now;
    return lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Syncs the directory dir; a file system that cannot keeps its entries as
// it does.
void sync_dir(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool lock(int fd, short type) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &whole) == 0 || (errno != EAGAIN && errno != EACCES);
}

// A journal a run that is gone left in its making, before it named it: it
// lists nothing and goes, under its lock (a live run's is locked).
void clear_making(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fstat(fd, &st) == 0 && fcntl(fd, F_OFD_SETLK, &whole) == 0 && same_file(path, st)) unlink(path.c_str());
    close(fd);
}

// What a run that is gone left for one file: its journal's first name as a
// link or the journal itself gives it, and its files beside the file.
struct Left {
    std::set<std::string> journals;
    std::vector<std::string> beside;
};

// The run of what a run left beside the file named leaf: leaf.before-run.N,
// leaf.partial-copy.N, and leaf.created-by-run.N, the marker of earlier
// versions.
std::optional<std::string> beside_run(std::string_view name, std::string_view leaf_name) {
    if (!name.starts_with(leaf_name)) return std::nullopt;
    name.remove_prefix(leaf_name.size());
    for (std::string_view kind : {std::string_view(kBeforeRun), std::string_view(kPartialCopy),
                                  std::string_view(".created-by-run.")})
        if (name.starts_with(kind) && digits(name.substr(kind.size()))) return std::string(name.substr(kind.size()));
    return std::nullopt;
}

// The files of a gone run put right from its journal, open and locked, with
// the journal's name as it stands.
class Recovery {
public:
    Recovery(std::string run, std::string journal, std::string subject)
        : run_(std::move(run)), journal_(std::move(journal)), subject_(std::move(subject)) {}
    ~Recovery() {
        for (int fd : fds_) close(fd);
    }

    // Puts the run right whole, or refuses with nothing touched; nothing to
    // do when another run put it right meanwhile.
    void run(const std::string& real, const std::function<bool(dev_t, ino_t)>& held, std::vector<Emptied>& emptied) {
        emptied_ = &emptied;
        const std::string committed = committed_name();
        int fd = open(journal_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) fd = open(committed.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd < 0) {
            if (errno == ENOENT) return;
            // One that cannot be read may name the file.
            refuse("its journal " + quoted(journal_) + " cannot be read (" + std::strerror(errno) + ")");
        }
        fds_.push_back(fd);
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        // Only a journal that names the file concerns the run, or one that
        // names no file at all (its run ended before its first change: it
        // goes with what it lists, unless its run lives).
        const auto listed = parse(whole_text(fd), dir_of(journal_), run_);
        if (!listed) {
            // A live run may be appending an entry: its journal is its own,
            // and the files it names it holds locked itself.
            if (!lock(fd, F_RDLCK)) return;
            refuse("its journal " + quoted(journal_) + " cannot be read");
        }
        const bool lists_files = std::any_of(listed->begin(), listed->end(), [](const Entry& e) {
            return e.kind == Entry::keep || e.kind == Entry::create;
        });
        const bool names = std::any_of(listed->begin(), listed->end(), [&](const Entry& e) { return e.path == real; });
        if (lists_files && !names) return;
        if (st.st_uid != geteuid()) {
            if (!names) return;
            refuse("its journal " + quoted(journal_) + " is not yours");
        }
        fd = open(same_file(journal_, st) ? journal_.c_str() : committed.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return;
            refuse("its journal " + quoted(journal_) + " cannot be opened (" + std::strerror(errno) + ")");
        }
        fds_.push_back(fd);
        if (fstat(fd, &st) != 0) return;
        if (!lock(fd, F_WRLCK)) {
            // Its run lives, or another run is putting it right.
            if (!names) return;
            vakerr("%s: another run is writing it; nothing was written\n", subject_.c_str());
        }
        // Under the lock, the name it has now tells where it stands.
        if (same_file(journal_, st)) {
            done_ = false;
        } else if (same_file(committed, st)) {
            done_ = true;
            journal_ = committed;
        } else {
            return;
        }
        const auto entries = parse(whole_text(fd), dir_of(journal_), run_);
        if (!entries) refuse("its journal " + quoted(journal_) + " cannot be read");
        entries_ = *entries;
        held_ = held;
        check(held);
        done_ ? complete() : roll_back();
        finish();
    }

private:
    std::string committed_name() const {
        return journal_.substr(0, journal_.size() - std::strlen(kJournal)) + kCommitted;
    }

    [[noreturn]] void refuse(const std::string& why) const {
        vakerr("%s: run %s did not end well and cannot be put right: %s; nothing was read or written\n",
               subject_.c_str(), run_.c_str(), why.c_str());
    }

    void needs_to_write(const std::string& dir) {
        if (!dirs_.insert(dir).second) return;
        if (exists(dir) && faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            refuse("the directory " + quoted(dir) + " cannot be written (" + std::strerror(errno) + ")");
    }

    // Every file of the run locked (but those this process holds), every
    // copy the user's own and readable, every place writable: or a refusal,
    // before anything is touched.
    void check(const std::function<bool(dev_t, ino_t)>& held) {
        needs_to_write(dir_of(journal_));
        for (const Entry& e : entries_) {
            if ((e.kind == Entry::link || e.kind == Entry::private_dir) && exists(e.path))
                needs_to_write(dir_of(e.path));
            if (e.kind != Entry::keep && e.kind != Entry::created) continue;
            struct stat st;
            // Each file once (an entry may list it again, for a copy in
            // another place).
            if (lstat(e.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !held(st.st_dev, st.st_ino) &&
                locked_.insert({st.st_dev, st.st_ino}).second) {
                if (e.kind == Entry::created && !done_) needs_to_write(dir_of(e.path));
                int fd = open(e.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                const bool writable = fd >= 0;
                if (fd < 0) fd = open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    fds_.push_back(fd);
                    if (!lock(fd, writable ? F_WRLCK : F_RDLCK))
                        refuse("its file " + quoted(e.path) + " is in use by a running program");
                }
            }
            if (e.kind != Entry::keep) continue;
            const bool copy = lstat(e.copy.c_str(), &st) == 0;
            // The copy goes back only into the very file it was made of
            // (known by its inode number, which a remount keeps).
            struct stat file;
            if (copy && !done_ && e.ino && lstat(e.path.c_str(), &file) == 0 && file.st_ino != e.ino)
                refuse("its file " + quoted(e.path) + " is no longer the file it kept (another file has its name)");
            if (copy || exists(partial_of(e.copy))) needs_to_write(dir_of(e.copy));
            if (!copy) continue;
            if (st.st_uid != geteuid()) refuse("its copy " + quoted(e.copy) + " is not yours");
            const int fd = open(e.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 || !S_ISREG(st.st_mode))
                refuse("its copy " + quoted(e.copy) + " cannot be read (" +
                       (fd < 0 ? std::strerror(errno) : "no file") + ")");
            fds_.push_back(fd);
            if (done_ || beside(e)) continue;
            // A copy away goes back by its bytes.
            const int out = open(e.path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (out < 0 && errno != ENOENT)
                refuse("its file " + quoted(e.path) + " cannot be written (" + std::strerror(errno) + ")");
            if (out >= 0) close(out);
            else needs_to_write(dir_of(e.path));
        }
    }

    bool beside(const Entry& e) const { return e.copy == e.path + kBeforeRun + run_; }

    [[noreturn]] void failed(const std::string& what, const std::string& path) const {
        vakerr("%s: run %s did not end well, and putting it right was cut short: %s %s: %s; the next run takes "
               "it up again\n",
               subject_.c_str(), run_.c_str(), what.c_str(), quoted(path).c_str(), std::strerror(errno));
    }

    // The bytes of the copy e.copy written over e.path, which is cut to their
    // length and synced.
    void write_back(const Entry& e) {
        const int in = open(e.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (in < 0 || fstat(in, &st) != 0) failed("cannot read", e.copy);
        fds_.push_back(in);
        const int out = open(e.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
        if (out < 0) failed("cannot write", e.path);
        fds_.push_back(out);
        std::vector<char> buf(std::size_t{1} << 20);
        off_t at = 0;
        for (;;) {
            const ssize_t n = pread(in, buf.data(), buf.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed("cannot read", e.copy);
            if (n == 0) break;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done), at + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) failed("cannot write", e.path);
                done += w;
            }
            at += n;
        }
        if (ftruncate(out, at) != 0 || fsync(out) != 0) failed("cannot write", e.path);
    }

    void remove(const std::string& path) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT) failed("cannot remove", path);
        touched_.insert(dir_of(path));
    }

    // Every copy back, every file the run created removed.
    void roll_back() {
        for (auto e = entries_.rbegin(); e != entries_.rend(); ++e) {
            if (e->kind == Entry::keep) {
                if (exists(e->copy)) {
                    // A file this process holds open goes back in place.
                    if (beside(*e) && !held(e->path)) {
                        if (rename(e->copy.c_str(), e->path.c_str()) != 0) failed("cannot rename", e->copy);
                        touched_.insert(dir_of(e->path));
                    } else {
                        write_back(*e);
                        remove(e->copy);
                    }
                }
                remove(partial_of(e->copy));
            } else if (e->kind == Entry::create) {
                // Removed while it is the run's: the identity it noted, or
                // mode 0, which a file keeps until noted.
                const auto made = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& c) {
                    return c.kind == Entry::created && c.path == e->path;
                });
                struct stat st;
                if (lstat(e->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                const bool its = made != entries_.end()
                                     ? st.st_ino == made->ino
                                     : st.st_uid == geteuid() && (st.st_mode & 07777) == 0;
                if (!its) continue;
                if (!held_(st.st_dev, st.st_ino)) {
                    remove(e->path);
                    continue;
                }
                // One this process holds open (as an existing output) is
                // emptied and becomes the caller's new file.
                const int fd = open(e->path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0 || ftruncate(fd, 0) != 0 || fsync(fd) != 0) failed("cannot empty", e->path);
                close(fd);
                emptied_->push_back({e->path, st.st_dev, st.st_ino});
            }
        }
    }

    // What the run left after it committed removed.
    void complete() {
        for (const Entry& e : entries_)
            if (e.kind == Entry::keep) {
                remove(e.copy);
                remove(partial_of(e.copy));
            }
    }

    // Every change synced, the links and private directories removed, the
    // journal last.
    void finish() {
        for (const std::string& dir : touched_) sync_dir(dir);
        touched_.clear();
        for (const Entry& e : entries_)
            if (e.kind == Entry::link) remove(e.path);
        for (const Entry& e : entries_)
            if (e.kind == Entry::private_dir) {
                if (rmdir(e.path.c_str()) != 0 && errno != ENOENT) failed("cannot remove", e.path);
                touched_.insert(dir_of(e.path));
            }
        for (const std::string& dir : touched_) sync_dir(dir);
        if (unlink(journal_.c_str()) != 0) failed("cannot remove", journal_);
        sync_dir(dir_of(journal_));
        std::fprintf(stderr, "%s: run %s %s (journal %s)\n", subject_.c_str(), run_.c_str(),
                     done_ ? "had finished but not cleaned up: its clean-up is completed"
                           : "did not finish: it is rolled back, every file it changed put back as before it and "
                             "every file it created removed",
                     quoted(journal_).c_str());
        std::fflush(stderr);
    }

    bool held(const std::string& path) const {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && held_(st.st_dev, st.st_ino);
    }

    std::string run_, journal_, subject_;
    std::function<bool(dev_t, ino_t)> held_;
    std::vector<Emptied>* emptied_ = nullptr;
    bool done_ = false;
    std::vector<Entry> entries_;
    std::vector<int> fds_;
    std::set<std::string> dirs_, touched_;
    std::set<std::pair<dev_t, ino_t>> locked_;
};

}  // namespace

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string quoted(const std::string& path) {
    std::string out = "'";
    for (const char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string partial_of(const std::string& copy) {
    const std::size_t at = copy.rfind(kBeforeRun);
    return at == std::string::npos ? copy : copy.substr(0, at) + kPartialCopy + copy.substr(at + std::strlen(kBeforeRun));
}

bool Writer::open(const std::string& dir, const std::string& run) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    const std::string name = kPrefix + run + kJournal, making = kPrefix + run + kMaking;
    const auto fail = [&](int fd, bool remove) {
        const int e = errno;
        if (remove) unlinkat(dfd, making.c_str(), 0);
        if (fd >= 0) close(fd);
        close(dfd);
        errno = e;
        return false;
    };
    // A number a journal of another run has: the caller draws another.
    struct stat st;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        fstatat(dfd, (kPrefix + run + kCommitted).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return fail(-1, false);
    }
    // Made under a name no scan takes for a journal, locked, then named: no
    // run sees it by its name before this one holds its lock.
    const int fd = vakbe::openat_retried(dfd, making, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(-1, false);
    if (!lock(fd, F_WRLCK)) {
        // Taken by a run clearing it as left by a dead run: another number.
        errno = EEXIST;
        return fail(fd, false);
    }
    if (!write_all(fd, std::string(kHeader))) return fail(fd, true);
    if (renameat2(dfd, making.c_str(), dfd, name.c_str(), RENAME_NOREPLACE) != 0) {
        // Gone (cleared before this run locked it) or the name taken meanwhile.
        if (errno == ENOENT) errno = EEXIST;
        return fail(fd, errno == EEXIST);
    }
    fd_ = fd;
    dir_fd_ = dfd;
    dir_ = dir;
    run_ = run;
    path_ = joined(dir, name);
    committed_path_ = joined(dir, kPrefix + run + kCommitted);
    committed_ = false;
    fresh_ = true;
    return true;
}

bool Writer::broke() {
    broken_ = errno ? errno : EIO;
    return false;
}

bool Writer::add(const std::vector<Entry>& entries, const std::vector<std::pair<std::string, int>>& places) {
    // A write or sync that failed is never tried again: the run fails.
    if (broken_) {
        errno = broken_;
        return false;
    }
    struct stat mine;
    if (fstat(dir_fd_, &mine) != 0) return false;
    std::vector<std::pair<std::string, int>> linked;
    std::string text;
    const std::string name = kPrefix + run_ + kLink;
    for (const auto& place : places) {
        struct stat here;
        if (fstat(place.second, &here) != 0) return false;
        const bool known = (here.st_dev == mine.st_dev && here.st_ino == mine.st_ino) ||
                           std::find(link_dirs_.begin(), link_dirs_.end(), place.first) != link_dirs_.end() ||
                           std::find(linked.begin(), linked.end(), place) != linked.end();
        if (known) continue;
        linked.push_back(place);
        text += line_of({Entry::link, joined(place.first, name), {}, 0, 0}, dir_, run_);
    }
    for (const Entry& e : entries) text += line_of(e, dir_, run_);
    failed_path_ = path_;
    if (!write_all(fd_, text) || fdatasync(fd_) != 0) return broke();
    if (fresh_) {
        failed_path_ = dir_;
        if (fsync(dir_fd_) != 0) return broke();
        fresh_ = false;
    }
    for (const auto& [dir, dir_fd] : linked) {
        // A place that takes no new file: the caller tries another.
        const int fd = vakbe::openat_retried(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
        link_dirs_.push_back(dir);
        links_.push_back(joined(dir, name));
        link_dir_fds_.push_back(dup(dir_fd));
        failed_path_ = links_.back();
        bool ok = write_all(fd, path_ + "\n") && fsync(fd) == 0;
        if (ok) {
            failed_path_ = dir;
            ok = fsync(dir_fd) == 0;
        }
        const int e = errno;
        close(fd);
        errno = e;
        if (!ok) return broke();
    }
    return true;
}

bool Writer::commit() {
    failed_path_ = committed_path_;
    if (renameat(dir_fd_, leaf(path_).c_str(), dir_fd_, leaf(committed_path_).c_str()) != 0) return false;
    committed_ = true;
    failed_path_ = dir_;
    return fsync(dir_fd_) == 0;
}

void Writer::uncommit() {
    if (committed_ && renameat(dir_fd_, leaf(committed_path_).c_str(), dir_fd_, leaf(path_).c_str()) == 0) {
        committed_ = false;
        fsync(dir_fd_);
    }
}

bool Writer::remove_links() {
    bool synced = true;
    for (std::size_t i = 0; i < links_.size(); ++i) {
        unlink(links_[i].c_str());
        if (link_dir_fds_[i] >= 0 && fsync(link_dir_fds_[i]) != 0 && synced) {
            synced = false;
            failed_dir_ = i;
        }
    }
    return synced;
}

void Writer::remove_journal() {
    if (fd_ >= 0) unlink(committed_ ? committed_path_.c_str() : path_.c_str());
}

void Writer::close_all() {
    for (int fd : link_dir_fds_)
        if (fd >= 0) close(fd);
    if (fd_ >= 0) close(fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
    *this = Writer{};
}

std::string data_path_prefix() {
    std::string path;
    datapath(path);
    const std::string first = vakdp::split(path, ';').front();
    return first.empty() || first == "stdout" ? std::string() : expand_name(first);
}

std::string temp_dir() {
    const char* env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

std::vector<std::string> journal_places() {
    std::vector<std::string> dirs;
    if (const std::string prefix = data_path_prefix(); !prefix.empty())
        dirs.push_back(prefix.ends_with('/') ? prefix : dir_of(prefix));
    if (auto user = vakdp::user_name()) dirs.push_back(vakdp::default_dir(*user));
    dirs.push_back(temp_dir());
    return dirs;
}

std::vector<std::string> places_away() {
    std::vector<std::string> dirs = journal_places();
    // A run's private directories: only the user's own (or the temporary
    // directory owner's) count.
    std::vector<std::string> tmps = {dirs.back()};
    if (tmps.front() != "/tmp") {
        tmps.emplace_back("/tmp");
        dirs.emplace_back("/tmp");
    }
    for (const std::string& tmp : tmps) {
        struct stat parent, st;
        if (stat(tmp.c_str(), &parent) != 0) continue;
        for (const std::string& name : names_in(tmp))
            if (name.starts_with(kPrefix) && lstat(joined(tmp, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                vakbe::trusted_in(parent, st))
                dirs.push_back(joined(tmp, name));
    }
    return dirs;
}

std::vector<Emptied> put_right(const std::string& real, const std::vector<std::string>& away,
                               const std::string& own, const std::string& subject,
                               const std::function<bool(dev_t, ino_t)>& held) {
    std::vector<Emptied> emptied;
    const std::string beside_dir = dir_of(real), leaf_name = leaf(real);
    std::vector<std::string> dirs = {beside_dir};
    dirs.insert(dirs.end(), away.begin(), away.end());
    std::map<std::string, Left> runs;
    // A directory reached by two spellings is searched once.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& dir : dirs) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        const bool beside = dir == beside_dir;
        for (const std::string& name : names_in(dir)) {
            // In a directory others can write, only the user's own files and
            // its owner's count: nobody else can plant what blocks a run.
            struct stat entry;
            const std::string path = joined(dir, name);
            if ((!name.starts_with(kPrefix) && !(beside && name.starts_with(leaf_name))) ||
                lstat(path.c_str(), &entry) != 0 || !vakbe::trusted_in(st, entry))
                continue;
            if (beside)
                if (const auto run = beside_run(name, leaf_name); run && *run != own) runs[*run].beside.push_back(path);
            if (!name.starts_with(kPrefix)) continue;
            const std::string_view rest = std::string_view(name).substr(std::strlen(kPrefix));
            const std::string run(rest.substr(0, rest.find('.')));
            const std::string_view kind = rest.substr(run.size());
            if (!digits(run) || run == own) continue;
            if (kind == kMaking) {
                clear_making(path);
            } else if (kind == kJournal || kind == kCommitted) {
                runs[run].journals.insert(joined(dir, kPrefix + run + kJournal));
            } else if (kind == kLink) {
                const auto text = small_text(path);
                if (!text || !text->ends_with('\n')) continue;
                const std::string journal = text->substr(0, text->size() - 1);
                if (journal.starts_with('/') && leaf(journal) == kPrefix + run + kJournal)
                    runs[run].journals.insert(journal);
            }
        }
    }
    for (const auto& [run, left] : runs) {
        const bool found = std::any_of(left.journals.begin(), left.journals.end(), [](const std::string& j) {
            return exists(j) || exists(j.substr(0, j.size() - std::strlen(kJournal)) + kCommitted);
        });
        if (!found && !left.beside.empty())
            vakerr("%s: run %s left %s without a journal that tells whether it finished, so it cannot be put "
                   "right; nothing was read or written\n",
                   subject.c_str(), run.c_str(), quoted(left.beside.front()).c_str());
        for (const std::string& journal : left.journals) Recovery(run, journal, subject).run(real, held, emptied);
        for (const std::string& path : left.beside)
            if (exists(path))
                vakerr("%s: run %s left %s, which its journal does not name, so it cannot be put right; nothing "
                       "was read or written\n",
                       subject.c_str(), run.c_str(), quoted(path).c_str());
    }
    return emptied;
}

}  // namespace vakjournal

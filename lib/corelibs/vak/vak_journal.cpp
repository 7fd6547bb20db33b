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
#include "vak_start.h"

namespace vakjournal {

namespace {

constexpr std::string_view kHeader = "wemva run journal 1\n";
constexpr const char* kKinds[] = {"keep", "create", "created", "link", "copied"};

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

std::string joined(const std::string& dir, const std::string& name) {
    return dir + (dir.ends_with('/') ? "" : "/") + name;
}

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

// A path as the journal in dir holds it: relative to dir when it lies under
// it.
std::string held_as(const std::string& path, const std::string& dir) {
    const std::string under = dir.ends_with('/') ? dir : dir + "/";
    return path.starts_with(under) && path.size() > under.size() ? path.substr(under.size()) : path;
}

std::string number(long long n) { return std::to_string(n); }

// keep, path, "" (the copy lies beside the file), ino, size, time of change;
// created, path, dev, ino[, birth time]; copied, path, "", the copy's ino[,
// its birth time]; create and link, path. A birth time the file system does
// not give is left out.
std::string line_of(const Entry& e, const std::string& dir) {
    std::string line = kKinds[e.kind];
    line += '\t' + escaped(held_as(e.path, dir));
    const std::string ino = std::to_string(static_cast<unsigned long long>(e.ino));
    if (e.kind == Entry::keep) line += "\t\t" + ino + '\t' + number(e.size) + '\t' + number(e.mtime_ns);
    if (e.kind == Entry::created) line += '\t' + std::to_string(static_cast<unsigned long long>(e.dev)) + '\t' + ino;
    if (e.kind == Entry::copied) line += "\t\t" + ino;
    if ((e.kind == Entry::created || e.kind == Entry::copied) && e.btime_ns >= 0) line += '\t' + number(e.btime_ns);
    return line + '\n';
}

unsigned long long unsigned_of(std::string_view s) { return std::strtoull(std::string(s).c_str(), nullptr, 10); }

// The entries of the text of run's journal in dir; none when it is not one.
// A last line without its newline (cut by a crash) was never synced and is
// left out.
std::optional<std::vector<Entry>> parse(const std::string& text, const std::string& dir, const std::string& run) {
    // A journal cut in its making lists nothing.
    if (text.size() < kHeader.size() && kHeader.starts_with(text)) return std::vector<Entry>{};
    if (!text.starts_with(kHeader)) return std::nullopt;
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
        Entry e{static_cast<Entry::Kind>(kind - std::begin(kKinds)), {}};
        // A kept file's inode number, size and time are missing from
        // journals of earlier versions.
        const std::size_t n = fields.size();
        const bool beside = e.kind == Entry::keep || e.kind == Entry::copied;
        const bool fits = e.kind == Entry::keep      ? (n == 3 || n == 4 || n == 6) && fields[2].empty()
                          : e.kind == Entry::created ? n == 4 || n == 5
                          : e.kind == Entry::copied  ? (n == 4 || n == 5) && fields[2].empty()
                                                     : n == 2;
        if (!fits || !std::all_of(fields.begin() + (beside ? 3 : 2), fields.end(), digits)) return std::nullopt;
        const auto path = unescaped(fields[1]);
        if (!path || path->empty()) return std::nullopt;
        e.path = path->starts_with('/') ? *path : joined(dir, *path);
        if (e.kind == Entry::keep && n >= 4) e.ino = static_cast<ino_t>(unsigned_of(fields[3]));
        if (e.kind == Entry::keep && n == 6) {
            e.size = static_cast<long long>(unsigned_of(fields[4]));
            e.mtime_ns = static_cast<long long>(unsigned_of(fields[5]));
        }
        if (e.kind == Entry::created) {
            e.dev = static_cast<dev_t>(unsigned_of(fields[2]));
            e.ino = static_cast<ino_t>(unsigned_of(fields[3]));
        }
        if (e.kind == Entry::copied) e.ino = static_cast<ino_t>(unsigned_of(fields[3]));
        if ((e.kind == Entry::created || e.kind == Entry::copied) && n == 5)
            e.btime_ns = static_cast<long long>(unsigned_of(fields[4]));
        entries.push_back(named(std::move(e), run));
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

// Syncs the directory dir: false with errno set. Async-signal-safe.
bool sync_dir(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    const int e = errno;
    close(fd);
    errno = e;
    return ok;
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

long long mtime_of(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// A file with the size and time of change that the journal noted for the
// copy of e (not noted by earlier versions: any).
bool as_noted(const struct stat& st, const Entry& e) {
    return e.size < 0 || (st.st_size == e.size && mtime_of(st) == e.mtime_ns);
}

// The directory of n's entry is that of a newer entry of the kinds given.
bool seen_before(const Noted* newest, const Noted* n, std::initializer_list<Entry::Kind> kinds) {
    for (const Noted* m = newest; m != n; m = m->next)
        if (std::find(kinds.begin(), kinds.end(), m->entry.kind) != kinds.end() && m->entry.dir == n->entry.dir)
            return true;
    return false;
}

// The entry noting the creation of path, or none.
const Entry* creation_of(const Noted* newest, const std::string& path) {
    for (const Noted* m = newest; m; m = m->next)
        if (m->entry.kind == Entry::created && m->entry.path == path) return &m->entry;
    return nullptr;
}

// The bytes of copy written over path through buf, which is cut to their
// length and synced; what failed is set in out.
bool write_back(const std::string& copy, const std::string& path, const Holder& h, Outcome& out) {
    const auto fail = [&](const char* what, const std::string& p) {
        out = {errno ? errno : EIO, what, &p, true};
        return false;
    };
    const int in = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return fail("cannot read", copy);
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0;
    if (!ok) fail("cannot write", path);
    off_t at = 0;
    while (ok) {
        const ssize_t n = pread(in, h.buf, h.size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = fail("cannot read", copy);
        if (n <= 0) break;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = pwrite(fd, h.buf + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = fail("cannot write", path);
            done += w;
        }
        at += n;
    }
    if (ok && (ftruncate(fd, at) != 0 || fsync(fd) != 0)) ok = fail("cannot write", path);
    if (fd >= 0) close(fd);
    close(in);
    return ok;
}

}  // namespace

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string quoted(const std::string& path) {
    std::string out = "'";
    for (const char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string copy_of(const std::string& file, const std::string& run) { return file + kBeforeRun + run; }

std::string new_file_of(const std::string& file, const std::string& run) { return file + kNewFile + run; }

long long birth_of(int fd) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return -1;
    return static_cast<long long>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
}

std::string partial_of(const std::string& file, const std::string& run) { return file + kPartialCopy + run; }

Entry named(Entry e, const std::string& run) {
    e.dir = dir_of(e.path);
    if (e.kind == Entry::keep || e.kind == Entry::copied) {
        e.copy = copy_of(e.path, run);
        e.partial = partial_of(e.path, run);
    }
    return e;
}

Outcome play(const Noted* newest, const std::string& journal, bool committed, const Holder* holder,
             void (*removed)(int)) {
    Outcome out;
    const auto fail = [&](const char* what, const std::string& path, bool touched = true) {
        out = {errno ? errno : EIO, what, &path, touched};
        return out;
    };
    const uid_t me = geteuid();
    // Each copy and partial copy the run's, each kept file the very file it
    // kept, before anything is touched.
    for (const Noted* n = newest; n; n = n->next) {
        const Entry& e = n->entry;
        if (e.kind != Entry::keep) continue;
        struct stat st, file;
        if (lstat(e.copy.c_str(), &st) == 0) {
            if (st.st_uid != me) return fail("copy|is not yours", e.copy, false);
            if (!S_ISREG(st.st_mode) || !as_noted(st, e))
                return fail("copy|is not the copy the run made (another file has its name)", e.copy, false);
            if (!committed && e.ino && lstat(e.path.c_str(), &file) == 0 && file.st_ino != e.ino)
                return fail("file|is no longer the file it kept (another file has its name)", e.path, false);
        }
        // A partial copy has mode 0 until it has the noted size and time.
        if (lstat(e.partial.c_str(), &st) == 0 &&
            (st.st_uid != me || !S_ISREG(st.st_mode) || ((st.st_mode & 07777) != 0 && !as_noted(st, e))))
            return fail("copy|is not the copy the run made (another file has its name)", e.partial, false);
    }
    int count = 0;
    for (const Noted* n = newest; n; n = n->next) {
        const Entry& e = n->entry;
        struct stat st;
        if (e.kind == Entry::keep) {
            if (lstat(e.copy.c_str(), &st) == 0) {
                // A file the caller holds open goes back by its bytes.
                if (committed) {
                    if (unlink(e.copy.c_str()) != 0) return fail("cannot remove", e.copy);
                    if (removed) removed(++count);
                } else if (holder && lstat(e.path.c_str(), &st) == 0 && holder->is(st.st_dev, st.st_ino)) {
                    if (!write_back(e.copy, e.path, *holder, out)) return out;
                    if (unlink(e.copy.c_str()) != 0) return fail("cannot remove", e.copy);
                } else if (rename(e.copy.c_str(), e.path.c_str()) != 0) {
                    return fail("cannot rename", e.copy);
                }
            }
            if (unlink(e.partial.c_str()) != 0 && errno != ENOENT) return fail("cannot remove", e.partial);
        } else if (e.kind == Entry::create && !committed) {
            // Removed while it is the run's: the identity it noted, or mode
            // 0, which a file keeps until noted.
            const Entry* made = creation_of(newest, e.path);
            if (lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                !(made ? st.st_ino == made->ino : st.st_uid == me && (st.st_mode & 07777) == 0))
                continue;
            if (holder && holder->is(st.st_dev, st.st_ino)) {
                // One the caller holds open is emptied and becomes its own.
                const int fd = open(e.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                const bool ok = fd >= 0 && ftruncate(fd, 0) == 0 && fsync(fd) == 0;
                if (fd >= 0) close(fd);
                if (!ok) return fail("cannot empty", e.path);
                holder->emptied(e.path, st.st_dev, st.st_ino);
            } else if (unlink(e.path.c_str()) != 0 && errno != ENOENT) {
                return fail("cannot remove", e.path);
            }
        }
    }
    // Every change on the disk before the links and the journal go.
    for (const Noted* n = newest; n; n = n->next) {
        const Entry::Kind k = n->entry.kind;
        if ((k == Entry::keep || (k == Entry::create && !committed)) &&
            !seen_before(newest, n, {Entry::keep, Entry::create}) && !sync_dir(n->entry.dir))
            return fail("cannot sync", n->entry.dir);
    }
    for (const Noted* n = newest; n; n = n->next)
        if (n->entry.kind == Entry::link) {
            if (unlink(n->entry.path.c_str()) != 0 && errno != ENOENT) return fail("cannot remove", n->entry.path);
            if (!sync_dir(n->entry.dir)) return fail("cannot sync", n->entry.dir);
        }
    // Whether its removal reaches the disk matters not: what it lists is gone.
    if (unlink(journal.c_str()) != 0 && errno != ENOENT) return fail("cannot remove", journal);
    return out;
}

namespace {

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
        const std::string committed = journal_.substr(0, journal_.size() - std::strlen(kJournal)) + kCommitted;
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
        bool done = false;
        if (same_file(committed, st)) {
            done = true;
            journal_ = committed;
        } else if (!same_file(journal_, st)) {
            return;
        }
        const auto entries = parse(whole_text(fd), dir_of(journal_), run_);
        if (!entries) refuse("its journal " + quoted(journal_) + " cannot be read");
        check(*entries, held, done);
        // Newest first, as the run noted them.
        std::vector<Noted> chain(entries->size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            chain[i].entry = (*entries)[i];
            chain[i].next = i ? &chain[i - 1] : nullptr;
        }
        std::vector<char> buf(std::size_t{1} << 20);
        const Holder holder{held,
                            [&](const std::string& path, dev_t dev, ino_t ino) { emptied.push_back({path, dev, ino}); },
                            buf.data(), buf.size()};
        const Outcome o = play(chain.empty() ? nullptr : &chain.back(), journal_, done, &holder);
        if (o.err && !o.touched) {
            const std::string what = o.what;
            const std::size_t bar = what.find('|');
            refuse("its " + what.substr(0, bar) + " " + quoted(*o.path) + " " + what.substr(bar + 1));
        }
        if (o.err) {
            errno = o.err;
            vakerr("%s: run %s did not end well, and putting it right was cut short: %s %s: %s; the next run takes "
                   "it up again\n",
                   subject_.c_str(), run_.c_str(), o.what, quoted(*o.path).c_str(), std::strerror(errno));
        }
        std::fprintf(stderr, "%s: run %s %s (journal %s)\n", subject_.c_str(), run_.c_str(),
                     done ? "had finished but not cleaned up: its clean-up is completed"
                          : "did not finish: it is rolled back, every file it changed put back as before it and "
                            "every file it created removed",
                     quoted(journal_).c_str());
        std::fflush(stderr);
    }

private:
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
    // directory to change writable: or a refusal, before anything is
    // touched.
    void check(const std::vector<Entry>& entries, const std::function<bool(dev_t, ino_t)>& held, bool done) {
        needs_to_write(dir_of(journal_));
        std::set<std::pair<dev_t, ino_t>> locked;
        for (const Entry& e : entries) {
            if (e.kind == Entry::link && exists(e.path)) needs_to_write(e.dir);
            if (e.kind == Entry::keep && (exists(e.copy) || exists(e.partial))) needs_to_write(e.dir);
            if (e.kind != Entry::keep && e.kind != Entry::created) continue;
            struct stat st;
            // Each file once (a later run of the process may list it again).
            if (lstat(e.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || held(st.st_dev, st.st_ino) ||
                !locked.insert({st.st_dev, st.st_ino}).second)
                continue;
            if (e.kind == Entry::created && !done) needs_to_write(e.dir);
            int fd = open(e.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            const bool writable = fd >= 0;
            if (fd < 0) fd = open(e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            fds_.push_back(fd);
            if (!lock(fd, writable ? F_WRLCK : F_RDLCK))
                refuse("its file " + quoted(e.path) + " is in use by a running program");
        }
    }

    std::string run_, journal_, subject_;
    std::vector<int> fds_;
    std::set<std::string> dirs_;
};

}  // namespace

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

void Writer::note(const Entry& e) { noted_.store(new Noted{named(e, run_), noted_.load()}); }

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
        text += line_of({Entry::link, joined(place.first, name)}, dir_);
    }
    for (const Entry& e : entries) text += line_of(e, dir_);
    failed_path_ = path_;
    if (!write_all(fd_, text) || fdatasync(fd_) != 0) return broke();
    if (fresh_) {
        failed_path_ = dir_;
        if (fsync(dir_fd_) != 0) return broke();
        fresh_ = false;
    }
    for (const Entry& e : entries) note(e);
    for (const auto& [dir, dir_fd] : linked) {
        // A place that takes no new file: the caller refuses it.
        const int fd = vakbe::openat_retried(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
        link_dirs_.push_back(dir);
        note({Entry::link, joined(dir, name)});
        failed_path_ = joined(dir, name);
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

void Writer::close_all() {
    if (fd_ >= 0) close(fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
    fd_ = dir_fd_ = -1;
    committed_ = fresh_ = false;
    broken_ = 0;
    dir_.clear();
    run_.clear();
    path_.clear();
    committed_path_.clear();
    failed_path_.clear();
    link_dirs_.clear();
    for (const Noted* n = noted_.exchange(nullptr); n;) delete std::exchange(n, n->next);
}

std::vector<Emptied> put_right(const std::string& real, const std::string& own, const std::string& subject,
                               const std::function<bool(dev_t, ino_t)>& held) {
    std::vector<Emptied> emptied;
    const std::string dir = dir_of(real), leaf_name = leaf(real);
    std::map<std::string, Left> runs;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return emptied;
    for (const std::string& name : names_in(dir)) {
        // In a directory others can write, only the user's own files and its
        // owner's count: nobody else can plant what blocks a run.
        struct stat entry;
        const std::string path = joined(dir, name);
        if ((!name.starts_with(kPrefix) && !name.starts_with(leaf_name)) || lstat(path.c_str(), &entry) != 0 ||
            !vakbe::trusted_in(st, entry))
            continue;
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

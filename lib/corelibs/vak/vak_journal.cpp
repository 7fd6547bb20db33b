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
#include "vak_lock.h"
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

// How long a run waits for another run putting a gone run right.
constexpr double kPutRightWait = 30;

// A live run holds the lock of the first byte of its journal for writing;
// a run putting a gone run right holds the whole journal's, and a run
// looking at another user's journal the whole journal's for reading.
constexpr off_t kLifeBytes = 1;

bool live_run(const struct flock& held) {
    return held.l_type == F_WRLCK && held.l_start == 0 && held.l_len == kLifeBytes;
}

// A journal a run that is gone left in its making, before it named it: it
// lists nothing and goes, under its lock (a live run's is locked).
void clear_making(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && vaklock::take(fd, F_WRLCK) == vaklock::Got::taken && same_file(path, st))
        unlink(path.c_str());
    close(fd);
}

// What a run that is gone left for one file: its journal's first name as a
// link or the journal itself gives it, and its files beside the file.
struct Left {
    std::set<std::string> journals;
    std::vector<std::string> beside;
};

// The kinds of what a run leaves beside a file, and the marker of earlier
// versions (leaf.created-by-run.N).
constexpr std::string_view kBeside[] = {kBeforeRun, kPartialCopy, kNewFile, ".created-by-run."};

// The run and kind of what a run left beside the file named leaf_name, or
// none.
std::optional<std::pair<std::string, std::string_view>> beside_run(std::string_view name,
                                                                   std::string_view leaf_name) {
    if (!name.starts_with(leaf_name)) return std::nullopt;
    name.remove_prefix(leaf_name.size());
    for (std::string_view kind : kBeside)
        if (name.starts_with(kind) && digits(name.substr(kind.size())))
            return std::pair{std::string(name.substr(kind.size())), kind};
    return std::nullopt;
}

long long mtime_of(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The birth time of what statx names by dir_fd, path and flags in
// nanoseconds, or -1 where the file system gives none. Async-signal-safe.
long long birth(int dir_fd, const char* path, int flags) {
    struct statx sx {};
    if (statx(dir_fd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME))
        return -1;
    return static_cast<long long>(sx.stx_btime.tv_sec) * 1000000000LL + sx.stx_btime.tv_nsec;
}

// The birth time of path (not followed), or -1. Async-signal-safe.
long long birth_at(const std::string& path) { return birth(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW); }

// The newest entry of kind for path, or none.
const Entry* entry_for(const Noted* newest, Entry::Kind kind, const std::string& path) {
    for (const Noted* m = newest; m; m = m->next)
        if (m->entry.kind == kind && m->entry.path == path) return &m->entry;
    return nullptr;
}

// The copy st at e.copy is the one the run made: the user's regular file
// with the size and time noted (not noted by earlier versions: any) and,
// where the journal noted it, the copy's own inode and birth time.
Outcome::What copy_check(const Noted* newest, const Entry& e, const struct stat& st) {
    if (st.st_uid != geteuid()) return Outcome::copy_not_yours;
    if (!S_ISREG(st.st_mode) || (e.size >= 0 && (st.st_size != e.size || mtime_of(st) != e.mtime_ns)))
        return Outcome::copy_not_the_run_s;
    if (const Entry* c = entry_for(newest, Entry::copied, e.path);
        c && (st.st_ino != c->ino || (c->btime_ns >= 0 && birth_at(e.copy) != c->btime_ns)))
        return Outcome::copy_not_the_run_s;
    return Outcome::fine;
}

// Where the file the run created for e (a create entry) lies: at its
// new-file name or its own, known by its inode and birth time; an empty
// string where neither is it. untold: the inode is its, but no birth time
// was noted to tell it from a later file on that inode.
std::string made_at(const Noted* newest, const Entry& e, bool& untold) {
    untold = false;
    const Entry* made = entry_for(newest, Entry::created, e.path);
    for (const std::string* at : {&e.new_file, &e.path}) {
        struct stat st;
        if (lstat(at->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!made) {
            // Noted only as to be created: the new-file name alone is the run's.
            if (at == &e.new_file && st.st_uid == geteuid()) return *at;
            continue;
        }
        if (st.st_ino != made->ino) continue;
        if (made->btime_ns >= 0) {
            if (birth_at(*at) == made->btime_ns) return *at;
            continue;
        }
        if (st.st_dev != made->dev) continue;
        untold = true;
        return *at;
    }
    return {};
}

// The bytes of copy written over path through buf, which is cut to their
// length and synced; what failed is set in out.
bool write_back(const std::string& copy, const std::string& path, const Holder& h, Outcome& out) {
    const auto fail = [&](Outcome::What what, const std::string& p) {
        out = {what, &p, errno ? errno : EIO, true};
        return false;
    };
    const int in = open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return fail(Outcome::cannot_read, copy);
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0;
    if (!ok) fail(Outcome::cannot_write, path);
    off_t at = 0;
    while (ok) {
        const ssize_t n = pread(in, h.buf, h.size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = fail(Outcome::cannot_read, copy);
        if (n <= 0) break;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = pwrite(fd, h.buf + done, static_cast<std::size_t>(n - done), at + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = fail(Outcome::cannot_write, path);
            done += w;
        }
        at += n;
    }
    if (ok && (ftruncate(fd, at) != 0 || fsync(fd) != 0)) ok = fail(Outcome::cannot_write, path);
    if (fd >= 0) close(fd);
    close(in);
    return ok;
}

// Appends text to buf (of size, at *at), cut at size - 1. Async-signal-safe.
void put(char* buf, std::size_t size, std::size_t* at, const char* text) {
    while (*text && *at + 1 < size) buf[(*at)++] = *text++;
}

// How a refusal of the put-right ends: a reader's text or a writer's.
const char* tail_of(bool reads) { return reads ? "it is not read" : "nothing was read or written"; }

// One play of a journal: its steps share what it met.
class Play {
public:
    Play(const Noted* newest, bool committed, const Holder* holder)
        : newest_(newest), committed_(committed), holder_(holder) {}

    // Each copy the run's, each kept file the very file it kept, each file
    // it created told from any other, before anything is touched.
    bool checked() {
        for (const Noted* n = newest_; n; n = n->next) {
            const Entry& e = n->entry;
            struct stat st, file;
            if (e.kind == Entry::keep && lstat(e.copy.c_str(), &st) == 0) {
                if (const Outcome::What w = copy_check(newest_, e, st); w != Outcome::fine) return fail(w, e.copy);
                if (!committed_ && e.ino && lstat(e.path.c_str(), &file) == 0 && file.st_ino != e.ino)
                    return fail(Outcome::file_not_the_kept, e.path);
            }
            // The run's own stop may trust the inode: its process made the
            // file and still lives.
            bool untold;
            if (e.kind == Entry::create && !committed_ && holder_ && made_at(newest_, e, untold).size() && untold)
                return fail(Outcome::file_untold, e.path);
        }
        return true;
    }

    // Every copy back (or, committed, removed), every partial copy of the
    // user's removed, every file the run created removed.
    bool undone(void (*removed)(int)) {
        int count = 0;
        for (const Noted* n = newest_; n; n = n->next) {
            const Entry& e = n->entry;
            struct stat st;
            if (e.kind == Entry::keep) {
                if (lstat(e.copy.c_str(), &st) == 0) {
                    if (committed_) {
                        if (unlink(e.copy.c_str()) != 0) return fail(Outcome::cannot_remove, e.copy);
                        if (removed) removed(++count);
                    } else if (!put_back(e)) {
                        return false;
                    }
                }
                // Never trusted, never in the way: the user's goes, another's stays.
                if (lstat(e.partial.c_str(), &st) == 0 && st.st_uid == geteuid() && S_ISREG(st.st_mode) &&
                    unlink(e.partial.c_str()) != 0 && errno != ENOENT)
                    return fail(Outcome::cannot_remove, e.partial);
            } else if (e.kind == Entry::create && !committed_ && !removed_made(e)) {
                return false;
            }
        }
        return true;
    }

    // Every change on the disk before the links and the journal go; the
    // journal last.
    bool forgotten(const std::string& journal) {
        for (const Noted* n = newest_; n; n = n->next) {
            const Entry::Kind k = n->entry.kind;
            if ((k == Entry::keep || (k == Entry::create && !committed_)) && !seen_before(n) &&
                !sync_dir(n->entry.dir))
                return fail(Outcome::cannot_sync, n->entry.dir, true);
        }
        for (const Noted* n = newest_; n; n = n->next)
            if (n->entry.kind == Entry::link) {
                if (unlink(n->entry.path.c_str()) != 0 && errno != ENOENT)
                    return fail(Outcome::cannot_remove, n->entry.path, true);
                if (!sync_dir(n->entry.dir)) return fail(Outcome::cannot_sync, n->entry.dir, true);
            }
        // Whether its removal reaches the disk matters not: what it lists is gone.
        if (unlink(journal.c_str()) != 0 && errno != ENOENT) return fail(Outcome::cannot_remove, journal, true);
        return true;
    }

    const Outcome& outcome() const { return out_; }

private:
    bool fail(Outcome::What what, const std::string& path, bool touched = false) {
        const bool error = what >= Outcome::cannot_read;
        out_ = {what, &path, error ? (errno ? errno : EIO) : 0, touched || error};
        return false;
    }

    // A copy back into its kept file: by its bytes where the caller holds
    // the file open, else by its name.
    bool put_back(const Entry& e) {
        struct stat st;
        if (holder_ && lstat(e.path.c_str(), &st) == 0 && holder_->is(st.st_dev, st.st_ino)) {
            if (!write_back(e.copy, e.path, *holder_, out_)) return false;
            return unlink(e.copy.c_str()) == 0 || fail(Outcome::cannot_remove, e.copy);
        }
        return rename(e.copy.c_str(), e.path.c_str()) == 0 || fail(Outcome::cannot_rename, e.copy);
    }

    // The file the run created for e removed, where it is that very file;
    // one the caller holds open is emptied and becomes its own.
    bool removed_made(const Entry& e) {
        bool untold;
        const std::string at = made_at(newest_, e, untold);
        struct stat st;
        if (at.empty() || lstat(at.c_str(), &st) != 0) return true;
        if (holder_ && holder_->is(st.st_dev, st.st_ino)) {
            const int fd = open(at.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            const bool ok = fd >= 0 && ftruncate(fd, 0) == 0 && fsync(fd) == 0;
            if (fd >= 0) close(fd);
            if (!ok) return fail(Outcome::cannot_empty, e.path);
            holder_->emptied(at, st.st_dev, st.st_ino);
            return true;
        }
        return unlink(at.c_str()) == 0 || errno == ENOENT || fail(Outcome::cannot_remove, e.path);
    }

    // n's directory is that of a newer entry of a file kept or created.
    bool seen_before(const Noted* n) const {
        for (const Noted* m = newest_; m != n; m = m->next)
            if ((m->entry.kind == Entry::keep || m->entry.kind == Entry::create) && m->entry.dir == n->entry.dir)
                return true;
        return false;
    }

    const Noted* newest_;
    bool committed_;
    const Holder* holder_;
    Outcome out_;
};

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

std::string partial_of(const std::string& file, const std::string& run) { return file + kPartialCopy + run; }

std::string new_file_of(const std::string& file, const std::string& run) { return file + kNewFile + run; }

std::string journal_of(const std::string& dir, const std::string& run) {
    return joined(dir, kPrefix + run + kJournal);
}

std::string committed_of(const std::string& journal) {
    return journal.substr(0, journal.size() - std::strlen(kJournal)) + kCommitted;
}

std::string link_name(const std::string& run) { return kPrefix + run + kLink; }

std::string making_name(const std::string& run) { return kPrefix + run + kMaking; }

long long birth_of(int fd) { return birth(fd, "", AT_EMPTY_PATH); }

Entry named(Entry e, const std::string& run) {
    e.dir = dir_of(e.path);
    if (e.kind == Entry::keep || e.kind == Entry::copied) {
        e.copy = copy_of(e.path, run);
        e.partial = partial_of(e.path, run);
    }
    if (e.kind == Entry::create || e.kind == Entry::created) e.new_file = new_file_of(e.path, run);
    return e;
}

std::size_t describe(const Outcome& o, char* buf, std::size_t size) {
    static constexpr const char* kSays[][2] = {
        {"", ""},
        {"its copy", "is not yours"},
        {"its copy", "is not the copy the run made (another file has its name)"},
        {"its file", "is no longer the file it kept (another file has its name)"},
        {"its file", "cannot be told from another file on the same inode (its birth time was not noted)"},
        {"cannot read", nullptr},
        {"cannot write", nullptr},
        {"cannot rename", nullptr},
        {"cannot remove", nullptr},
        {"cannot sync", nullptr},
        {"cannot empty", nullptr},
    };
    std::size_t at = 0;
    if (size == 0) return 0;
    const char* const* says = kSays[o.what];
    put(buf, size, &at, says[0]);
    if (o.path) {
        put(buf, size, &at, " '");
        for (const char* c = o.path->c_str(); *c; ++c) {
            const char one[2] = {*c, '\0'};
            put(buf, size, &at, *c == '\'' ? "'\\''" : one);
        }
        put(buf, size, &at, "'");
    }
    if (says[1]) {
        put(buf, size, &at, " ");
        put(buf, size, &at, says[1]);
    } else {
        const char* desc = strerrordesc_np(o.err);
        put(buf, size, &at, ": ");
        put(buf, size, &at, desc ? desc : "error");
    }
    buf[at] = '\0';
    return at;
}

Outcome play(const Noted* newest, const std::string& journal, bool committed, const Holder* holder,
             void (*removed)(int)) {
    Play p(newest, committed, holder);
    if (p.checked() && p.undone(removed)) p.forgotten(journal);
    return p.outcome();
}

namespace {

// The files of a gone run put right from its journal, open and locked, with
// the journal's name as it stands.
class Recovery {
public:
    Recovery(std::string run, std::string journal, std::string subject, bool reads)
        : run_(std::move(run)), journal_(std::move(journal)), subject_(std::move(subject)), reads_(reads) {}
    // The journal's lock goes last: a run waiting for it finds the files free.
    ~Recovery() {
        for (auto fd = fds_.rbegin(); fd != fds_.rend(); ++fd) close(*fd);
    }

    // Puts the run right whole, or refuses with nothing touched; nothing to
    // do when another run put it right meanwhile, or when it is not gone and
    // does not concern real.
    void run(const std::string& real, const std::function<bool(dev_t, ino_t)>& held, std::vector<Emptied>& emptied) {
        int fd = open_journal(O_RDWR);
        const int not_writable = fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS) ? errno : 0;
        if (not_writable) fd = open_journal(O_RDONLY);
        if (fd < 0) {
            // One that cannot be read may name the file: what its run left
            // beside the file tells.
            if (errno != ENOENT && left_beside(real))
                refuse("its journal " + quoted(journal_) + " cannot be read (" + std::strerror(errno) + ")");
            return;
        }
        fds_.push_back(fd);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        // Whether its run lives, told by its lock before anything it lists
        // is trusted; a run putting it right is waited for.
        const short type = not_writable ? F_RDLCK : F_WRLCK;
        vaklock::Got got = vaklock::take(fd, type);
        if (got == vaklock::Got::held) {
            if (!concerns(fd, real)) return;
            got = wait_for_put_right(fd, type);
            if (got == vaklock::Got::held)
                vakerr("%s: run %s did not end well, and another run putting it right has not finished within %.0f "
                       "seconds; %s\n",
                       subject_.c_str(), run_.c_str(), kPutRightWait, tail());
        }
        if (got == vaklock::Got::failed) {
            if (!concerns(fd, real)) return;
            vakerr("%s: run %s left its journal %s, %s; %s\n", subject_.c_str(), run_.c_str(), quoted(journal_).c_str(),
                   cannot_lock(journal_).c_str(), tail());
        }
        // Under the lock, the name it has now tells where it stands.
        const std::string committed = committed_of(journal_);
        bool done = false;
        if (same_file(committed, st)) {
            done = true;
            journal_ = committed;
        } else if (!same_file(journal_, st)) {
            return;
        }
        const bool mine = st.st_uid == geteuid();
        const auto entries = parse(whole_text(fd), dir_of(journal_), run_);
        if (!entries) {
            if (mine) refuse("its journal " + quoted(journal_) + " cannot be read");
            if (left_beside(real)) refuse("its journal " + quoted(journal_) + " is not yours");
            return;
        }
        // Only a journal that names the file concerns the run, or one that
        // names no file at all (its run ended before its first change: it
        // goes with what it lists).
        const bool lists_files = std::any_of(entries->begin(), entries->end(), [](const Entry& e) {
            return e.kind == Entry::keep || e.kind == Entry::create;
        });
        const bool names = names_file(*entries, real);
        if ((lists_files || !mine) && !names) return;
        if (!mine) refuse("its journal " + quoted(journal_) + " is not yours");
        if (not_writable)
            refuse("its journal " + quoted(journal_) + " cannot be opened (" + std::strerror(not_writable) + ")");
        check(*entries, held, done);
        play_back(*entries, held, emptied, done);
    }

private:
    const char* tail() const { return tail_of(reads_); }

    [[noreturn]] void refuse(const std::string& why) const {
        vakerr("%s: run %s did not end well and cannot be put right: %s; %s\n", subject_.c_str(), run_.c_str(),
               why.c_str(), tail());
    }

    // Why a lock of path that failed (errno) stops the put-right.
    static std::string cannot_lock(const std::string& path) {
        return "which the file system of " + quoted(dir_of(path)) + " cannot lock (" +
               std::strerror(errno) +
               "): whether that run still lives cannot be told, so nothing of it is put right; run where file "
               "locks work (on NFS, with its lock service running)";
    }

    // The lock of a journal held by another: a live run (the first byte
    // alone, for writing) refuses; a run putting it right or looking at it
    // is waited for. A holder may let go between the take and the look at
    // what is in the way: then the take is tried again.
    vaklock::Got wait_for_put_right(int fd, short type) const {
        constexpr int kTries = 100;
        for (int tries = 1;; ++tries) {
            const struct flock held = vaklock::lock_in_the_way(fd, type);
            if (live_run(held) || tries == kTries)
                vakerr("%s: another run is writing it; %s\n", subject_.c_str(),
                       reads_ ? "it is not read" : "nothing was written");
            if (held.l_type != F_UNLCK) return vaklock::take_within(fd, type, kPutRightWait);
            const vaklock::Got got = vaklock::take(fd, type);
            if (got != vaklock::Got::held) return got;
        }
    }

    int open_journal(int access) const {
        const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        const int fd = open(journal_.c_str(), flags);
        return fd >= 0 || errno != ENOENT ? fd : open(committed_of(journal_).c_str(), flags);
    }

    static bool names_file(const std::vector<Entry>& entries, const std::string& real) {
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == real; });
    }

    // The run left real's copy or a file it was creating for real beside it.
    bool left_beside(const std::string& real) const {
        return exists(copy_of(real, run_)) || exists(new_file_of(real, run_));
    }

    // The journal open on fd (read without its lock) names real, or cannot
    // be read and its run left something beside real.
    bool concerns(int fd, const std::string& real) const {
        const auto entries = parse(whole_text(fd), dir_of(journal_), run_);
        return entries ? names_file(*entries, real) : left_beside(real);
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
            if (e.kind == Entry::create && !done && exists(e.new_file)) needs_to_write(e.dir);
            if (e.kind != Entry::keep && e.kind != Entry::created) continue;
            // Each file once (a later run of the process may list it again).
            for (const std::string* at : {&e.path, &e.new_file}) {
                struct stat st;
                if (at->empty() || lstat(at->c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                    held(st.st_dev, st.st_ino) || !locked.insert({st.st_dev, st.st_ino}).second)
                    continue;
                if (e.kind == Entry::created && !done) needs_to_write(e.dir);
                int fd = open(at->c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                const bool rw = fd >= 0;
                if (fd < 0) fd = open(at->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) continue;
                fds_.push_back(fd);
                const vaklock::Got got = vaklock::take(fd, rw ? F_WRLCK : F_RDLCK);
                if (got == vaklock::Got::held) refuse("its file " + quoted(*at) + " is in use by a running program");
                if (got == vaklock::Got::failed)
                    vakerr("%s: run %s left its file %s, %s; %s\n", subject_.c_str(), run_.c_str(), quoted(*at).c_str(),
                           cannot_lock(*at).c_str(), tail());
            }
        }
    }

    // The journal's entries played back, said in a line.
    void play_back(const std::vector<Entry>& entries, const std::function<bool(dev_t, ino_t)>& held,
                   std::vector<Emptied>& emptied, bool done) {
        // Newest first, as the run noted them.
        std::vector<Noted> chain(entries.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            chain[i].entry = entries[i];
            chain[i].next = i ? &chain[i - 1] : nullptr;
        }
        std::vector<char> buf(std::size_t{1} << 20);
        const Holder holder{held,
                            [&](const std::string& path, dev_t dev, ino_t ino) { emptied.push_back({path, dev, ino}); },
                            buf.data(), buf.size()};
        const Outcome o = play(chain.empty() ? nullptr : &chain.back(), journal_, done, &holder);
        char said[2 * PATH_MAX + 256];
        describe(o, said, sizeof said);
        if (o.failed() && !o.touched) refuse(said);
        if (o.failed())
            vakerr("%s: run %s did not end well, and putting it right was cut short: %s; the next run takes it up "
                   "again\n",
                   subject_.c_str(), run_.c_str(), said);
        std::fprintf(stderr, "%s: run %s %s (journal %s)\n", subject_.c_str(), run_.c_str(),
                     done ? "had finished but not cleaned up: its clean-up is completed"
                          : "did not finish: it is rolled back, every file it changed put back as before it and "
                            "every file it created removed",
                     quoted(journal_).c_str());
        std::fflush(stderr);
    }

    std::string run_, journal_, subject_;
    bool reads_;
    std::vector<int> fds_;
    std::set<std::string> dirs_;
};

// What runs other than own left for the file named leaf_name in dir (st).
std::map<std::string, Left> left_in(const std::string& dir, const struct stat& st, const std::string& leaf_name,
                                    const std::string& own) {
    std::map<std::string, Left> runs;
    for (const std::string& name : names_in(dir)) {
        // In a directory others can write, only the user's own files and its
        // owner's count: nobody else can plant what blocks a run.
        struct stat entry;
        const std::string path = joined(dir, name);
        if ((!name.starts_with(kPrefix) && !name.starts_with(leaf_name)) || lstat(path.c_str(), &entry) != 0 ||
            !vakbe::trusted_in(st, entry))
            continue;
        if (const auto run = beside_run(name, leaf_name); run && run->first != own)
            runs[run->first].beside.push_back(path);
        if (!name.starts_with(kPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(std::strlen(kPrefix));
        const std::string run(rest.substr(0, rest.find('.')));
        const std::string_view kind = rest.substr(run.size());
        if (!digits(run) || run == own) continue;
        if (kind == kMaking) {
            clear_making(path);
        } else if (kind == kJournal || kind == kCommitted) {
            runs[run].journals.insert(journal_of(dir, run));
        } else if (kind == kLink) {
            const auto text = small_text(path);
            if (!text || !text->ends_with('\n')) continue;
            const std::string journal = text->substr(0, text->size() - 1);
            if (journal.starts_with('/') && leaf(journal) == leaf(journal_of(dir, run)))
                runs[run].journals.insert(journal);
        }
    }
    return runs;
}

bool is_partial(const std::string& path) { return path.find(kPartialCopy) != std::string::npos; }

// What a run left beside a file and its journal does not account for: the
// user's partial copies go (never trusted, never in the way); any other
// thing refuses the run with why.
void left_over(const std::vector<std::string>& beside, const char* why, const std::string& subject,
               const std::string& run, bool reads) {
    for (const std::string& path : beside) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (!is_partial(path))
            vakerr("%s: run %s left %s%s, so it cannot be put right; %s\n", subject.c_str(), run.c_str(),
                   quoted(path).c_str(), why, tail_of(reads));
        if (st.st_uid == geteuid() && S_ISREG(st.st_mode)) unlink(path.c_str());
    }
}

// Waits (bounded) for a live run that holds real: a run ending well removes
// its copies before its journal, and holds its files' locks until then.
void wait_for_writer(const std::string& real, const std::function<bool(dev_t, ino_t)>& held) {
    const int fd = open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !held(st.st_dev, st.st_ino))
        vaklock::take_within(fd, F_RDLCK, kPutRightWait);
    close(fd);
}

}  // namespace

bool Writer::open(const std::string& dir, const std::string& run) {
    failed_call_ = "open";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    const std::string journal = journal_of(dir, run), name = leaf(journal), making = making_name(run);
    const auto fail = [&](const char* call, int fd, bool remove) {
        const int e = errno;
        failed_call_ = call;
        if (remove) unlinkat(dfd, making.c_str(), 0);
        if (fd >= 0) close(fd);
        close(dfd);
        errno = e;
        return false;
    };
    // A number a journal of another run has: the caller draws another.
    struct stat st;
    if (fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
        fstatat(dfd, leaf(committed_of(journal)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return fail("open", -1, false);
    }
    // Made under a name no scan takes for a journal, locked, then named: no
    // run sees it by its name before this one holds its lock.
    const int fd = vakbe::openat_retried(dfd, making, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("open", -1, false);
    const vaklock::Got got = vaklock::take_part(fd, F_WRLCK, 0, kLifeBytes);
    if (got == vaklock::Got::held) {
        // Taken by a run clearing it as left by a dead run: another number.
        errno = EEXIST;
        return fail("lock", fd, false);
    }
    if (got == vaklock::Got::failed) return fail("lock", fd, true);
    if (!write_all(fd, std::string(kHeader))) return fail("write", fd, true);
    if (renameat2(dfd, making.c_str(), dfd, name.c_str(), RENAME_NOREPLACE) != 0) {
        // Gone (cleared before this run locked it), or the name taken
        // meanwhile: another number.
        const bool gone = errno == ENOENT;
        if (gone || errno == EEXIST) errno = EEXIST;
        return fail("rename", fd, !gone);
    }
    fd_ = fd;
    dir_fd_ = dfd;
    dir_ = dir;
    run_ = run;
    path_ = journal;
    committed_path_ = committed_of(journal);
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
    const std::string name = link_name(run_);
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
                               const std::function<bool(dev_t, ino_t)>& held, bool reads) {
    std::vector<Emptied> emptied;
    const std::string dir = dir_of(real), leaf_name = leaf(real);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return emptied;
    const auto journal_found = [](const Left& left) {
        return std::any_of(left.journals.begin(), left.journals.end(),
                           [](const std::string& j) { return exists(j) || exists(committed_of(j)); });
    };
    const auto orphans = [&](const std::map<std::string, Left>& runs) {
        return std::any_of(runs.begin(), runs.end(), [&](const auto& r) {
            return !journal_found(r.second) && !std::all_of(r.second.beside.begin(), r.second.beside.end(), is_partial);
        });
    };
    auto runs = left_in(dir, st, leaf_name, own);
    // Things beside the file count as left without a journal only once the
    // journal is known to be gone under the file's lock.
    if (orphans(runs)) {
        wait_for_writer(real, held);
        runs = left_in(dir, st, leaf_name, own);
    }
    for (const auto& [run, left] : runs) {
        if (!journal_found(left))
            left_over(left.beside, " without a journal that tells whether it finished", subject, run, reads);
        for (const std::string& journal : left.journals)
            Recovery(run, journal, subject, reads).run(real, held, emptied);
        left_over(left.beside, ", which its journal does not name", subject, run, reads);
    }
    return emptied;
}

}  // namespace vakjournal

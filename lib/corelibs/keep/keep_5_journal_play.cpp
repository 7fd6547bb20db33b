// What is in this file runs in a signal handler (the stop of a run puts its
// outputs back through play): it allocates nothing (no std::string made, no
// container grown, no std::function) and makes only async-signal-safe calls.
#include "keep_5_journal_play.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keep_2_file_id.h"
#include "keep_2_says.h"

namespace vakjournal {

namespace {

// What each outcome says and whether something failed (else a file is not
// the run's).
struct Words {
    Outcome::What what;
    vakkeep::says::Says says;
    bool error;
};

namespace says = vakkeep::says;
constexpr Words kWords[] = {
    {Outcome::fine, says::says_count, false},  // says nothing
    {Outcome::copy_not_yours, says::play_copy_not_yours, false},
    {Outcome::copy_not_the_run_s, says::play_copy_not_the_run_s, false},
    {Outcome::file_not_the_kept, says::play_file_not_the_kept, false},
    {Outcome::file_untold, says::play_file_untold, false},
    {Outcome::cannot_read, says::play_cannot_read, true},
    {Outcome::cannot_write, says::play_cannot_write, true},
    {Outcome::cannot_rename, says::play_cannot_rename, true},
    {Outcome::cannot_remove, says::play_cannot_remove, true},
    {Outcome::cannot_sync, says::play_cannot_sync, true},
    {Outcome::cannot_empty, says::play_cannot_empty, true},
};

constexpr bool in_order() {
    for (std::size_t i = 0; i < std::size(kWords); ++i)
        if (kWords[i].what != static_cast<Outcome::What>(i)) return false;
    return true;
}
static_assert(std::size(kWords) == Outcome::what_count && in_order(), "one row per outcome, in the order of What");

bool sync_dir(const char* dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = vakfileid::sync_dir(fd) == 0;
    const int e = errno;
    close(fd);
    errno = e;
    return ok;
}

// The newest entry of kind for path, or none.
const Entry* entry_for(const Noted* newest, Entry::Kind kind, const std::string& path) {
    for (const Noted* m = newest; m; m = m->next)
        if (m->entry.kind == kind && m->entry.path == path) return &m->entry;
    return nullptr;
}

// The copy st at e.copy is the one the run made: the user's regular file
// with the size and time noted (not noted by earlier versions: any) and,
// where the journal noted it, not another file than the copy's own (where
// nothing tells, the copy's name, the run's own, does).
Outcome::What copy_check(const Noted* newest, const Entry& e, const struct stat& st) {
    if (st.st_uid != geteuid()) return Outcome::copy_not_yours;
    if (!S_ISREG(st.st_mode) || (e.size >= 0 && (st.st_size != e.size || mtime_ns_of(st) != e.mtime_ns)))
        return Outcome::copy_not_the_run_s;
    if (const Entry* c = entry_for(newest, Entry::copied, e.path);
        c && vakfileid::compare(identity(*c), AT_FDCWD, e.copy.c_str()) == vakfileid::Match::other)
        return Outcome::copy_not_the_run_s;
    return Outcome::fine;
}

// What a name of the file the run created is: none of the run's, the run's
// file, the run's file that nothing tells from a later one on its inode, or
// the empty mode-0 file that reserved the user's name while the file stood
// at its new-file name (vakfileid::name_new cut short).
enum class Is { none, runs, untold, reservation };

bool is_mine(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

// The names of the file the run created for e (a create entry): at its
// new-file name, the run's where its identity is the noted one or where
// nothing tells (that name is the run's own: drawn at random, no other run
// or user makes it); at the user's name, the run's where its identity is
// the noted one or it is the file at the new-file name (both names left by
// a link whose old name could not be removed), a reservation, or untold.
// Only a file of the user's at the new-file name is the run's where no
// creation was noted. own: the run's own stop, whose process made the file:
// it trusts the inode on the device noted.
struct Names {
    Is at_new = Is::none, at_file = Is::none;
    struct stat new_st {}, file_st {};
    // The run's file stands at its new-file name, and another file has the
    // user's.
    bool taken = false;

    Names(const Noted* newest, const Entry& e, bool own) {
        const Entry* made = entry_for(newest, Entry::created, e.path);
        if (lstat(e.new_file.c_str(), &new_st) == 0 && is_mine(new_st)) {
            const vakfileid::Match m =
                made ? vakfileid::compare(identity(*made), AT_FDCWD, e.new_file.c_str()) : vakfileid::Match::same;
            if (m != vakfileid::Match::other) at_new = Is::runs;
        }
        if (lstat(e.path.c_str(), &file_st) != 0) return;
        taken = at_new == Is::runs && present(e.path.c_str());
        if (!made || !S_ISREG(file_st.st_mode)) return;
        const bool one_file = at_new == Is::runs && new_st.st_dev == file_st.st_dev && new_st.st_ino == file_st.st_ino;
        switch (vakfileid::compare(identity(*made), AT_FDCWD, e.path.c_str())) {
        case vakfileid::Match::same:
            at_file = Is::runs;
            break;
        case vakfileid::Match::cannot_tell:
            at_file = one_file || (own && file_st.st_dev == made->dev) ? Is::runs : Is::untold;
            break;
        case vakfileid::Match::other:
            if (one_file) at_file = Is::runs;
            else if (at_new == Is::runs && is_mine(file_st) && file_st.st_size == 0 && (file_st.st_mode & 07777) == 0)
                at_file = Is::reservation;
            break;
        }
        taken = at_new == Is::runs && (at_file == Is::none || at_file == Is::untold) && present(e.path.c_str());
    }

    // A file at path, as the file system holds it now (a FUSE client's
    // cache may still give a name removed through another client).
    static bool present(const char* path) {
        struct statx sx;
        return statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_TYPE, &sx) == 0;
    }
};

// The copy of e (a kept file) was never named, copy being the file at its
// name: the partial copy, the user's and another file, is still the one
// noted (the kept file is not written before its copy is named).
bool never_named(const Noted* newest, const Entry& e, const struct stat& copy) {
    const Entry* c = entry_for(newest, Entry::copied, e.path);
    struct stat partial;
    return c && lstat(e.partial.c_str(), &partial) == 0 && is_mine(partial) &&
           (partial.st_dev != copy.st_dev || partial.st_ino != copy.st_ino) &&
           vakfileid::compare(identity(*c), AT_FDCWD, e.partial.c_str()) != vakfileid::Match::other;
}

// The copy of e is the empty mode-0 file that reserved its name while the
// partial copy stood (vakfileid::name_new cut short).
bool copy_reserved(const Noted* newest, const Entry& e, const struct stat& copy) {
    return is_mine(copy) && copy.st_size == 0 && (copy.st_mode & 07777) == 0 && never_named(newest, e, copy);
}

// The file at the name of e's copy is another user's that took the name
// where the run had no copy (in a directory others can write): its copy
// never named, or, committed, removed already, or in a sticky directory,
// where no other user replaces the run's files. It is not the run's and
// stays.
bool others_at_copy(const Noted* newest, const Entry& e, const struct stat& copy, bool committed) {
    struct stat dir;
    return copy.st_uid != geteuid() &&
           (committed || never_named(newest, e, copy) || (lstat(e.dir.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX)));
}

// Appends text to buf (of size, at *at), cut at size - 1.
// One play of a journal: its steps share what it met.
class Play {
public:
    Play(const Noted* newest, const std::string& journal, bool committed, const Holder* holder)
        : newest_(newest), committed_(committed), holder_(holder), run_(run_of(journal)) {}

    // Each copy the run's, each kept file the very file it kept, each file
    // it created told from any other, before anything is touched.
    bool checked() {
        for (const Noted* n = newest_; n; n = n->next) {
            const Entry& e = n->entry;
            struct stat st, file;
            // A file noted twice (at its open, then before its copy) is
            // known by its newest note.
            if (e.kind == Entry::keep && entry_for(newest_, Entry::keep, e.path) != &e) continue;
            if (e.kind == Entry::keep && lstat(e.copy.c_str(), &st) == 0 && !copy_reserved(newest_, e, st) &&
                !others_at_copy(newest_, e, st, committed_)) {
                // Committed, another file at the copy's name is set aside.
                if (const Outcome::What w = copy_check(newest_, e, st);
                    w != Outcome::fine && !(committed_ && w == Outcome::copy_not_the_run_s))
                    return fail(w, e.copy);
                if (!committed_ && e.ino && lstat(e.path.c_str(), &file) == 0 && file.st_ino != e.ino)
                    return fail(Outcome::file_not_the_kept, e.path);
            }
            // Committed, where another file took a name of what the run
            // created, none of it takes its name: it is all set aside.
            if (e.kind == Entry::create && committed_ && !taken_ && Names(newest_, e, !holder_).taken)
                taken_ = &e.path;
            // An untold file this process holds open cannot be moved aside.
            if (e.kind == Entry::create && !committed_ && holder_) {
                const Names names(newest_, e, false);
                if (names.at_file == Is::untold && holder_->is(holder_->context, names.file_st.st_dev,
                                                                names.file_st.st_ino))
                    return fail(Outcome::file_untold, e.path);
            }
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
                if (lstat(e.copy.c_str(), &st) == 0 && !others_at_copy(newest_, e, st, committed_)) {
                    if (copy_reserved(newest_, e, st)) {
                        // Never named: the file is as it was.
                        if (unlink(e.copy.c_str()) != 0 && errno != ENOENT) return fail(Outcome::cannot_remove, e.copy);
                    } else if (committed_ && copy_check(newest_, e, st) == Outcome::copy_not_the_run_s) {
                        if (vakfileid::name_new(AT_FDCWD, e.copy.c_str(), e.left.c_str()) != 0)
                            return fail(Outcome::cannot_rename, e.copy);
                        says::say(says::copy_set_aside, {run_, e.copy, e.left});
                    } else if (committed_) {
                        if (unlink(e.copy.c_str()) != 0) return fail(Outcome::cannot_remove, e.copy);
                        if (removed) removed(++count);
                    } else if (!copy_back(e)) {
                        return false;
                    }
                }
                // Never trusted, never in the way: the user's goes, another's stays.
                if (lstat(e.partial.c_str(), &st) == 0 && st.st_uid == geteuid() && S_ISREG(st.st_mode) &&
                    unlink(e.partial.c_str()) != 0 && errno != ENOENT)
                    return fail(Outcome::cannot_remove, e.partial);
            } else if (e.kind == Entry::create && !removed_made(e)) {
                return false;
            }
        }
        if (aside_at_ > 0) says::say(says::created_set_aside, {run_, *taken_, std::string_view(aside_, aside_at_)});
        return true;
    }

    // Every change on the disk before the links and the journal go; the
    // journal last.
    bool forgotten(const std::string& journal) {
        for (const Noted* n = newest_; n; n = n->next) {
            const Entry::Kind k = n->entry.kind;
            if ((k == Entry::keep || (k == Entry::create && (!committed_ || second_names_))) && !seen_before(n) &&
                !sync_dir(n->entry.dir.c_str()))
                return fail(Outcome::cannot_sync, n->entry.dir, true);
        }
        if (holder_ && holder_->settled) holder_->settled(holder_->context);
        for (const Noted* n = newest_; n; n = n->next)
            if (n->entry.kind == Entry::link) {
                if (unlink(n->entry.path.c_str()) != 0 && errno != ENOENT)
                    return fail(Outcome::cannot_remove, n->entry.path, true);
                if (!sync_dir(n->entry.dir.c_str())) return fail(Outcome::cannot_sync, n->entry.dir, true);
            }
        // Whether its removal reaches the disk matters not: what it lists is gone.
        if (unlink(journal.c_str()) != 0 && errno != ENOENT) return fail(Outcome::cannot_remove, journal, true);
        return true;
    }

    const Outcome& outcome() const { return out_; }

private:
    bool fail(Outcome::What what, const std::string& path, bool touched = false) {
        const bool error = kWords[what].error;
        out_.what = what;
        out_.path = &path;
        out_.err = error ? (errno ? errno : EIO) : 0;
        out_.touched = touched || error;
        return false;
    }

    // The bytes of e's copy written over its file through the holder's
    // buffer, cut to their length and synced.
    bool write_back(const Entry& e) {
        const int in = open(e.copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return fail(Outcome::cannot_read, e.copy);
        const int fd = open(e.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        bool ok = fd >= 0 || fail(Outcome::cannot_write, e.path);
        off_t at = 0;
        while (ok) {
            const ssize_t n = pread(in, holder_->buf, holder_->size, at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = fail(Outcome::cannot_read, e.copy);
            if (n <= 0) break;
            for (ssize_t done = 0; ok && done < n;) {
                const ssize_t w =
                    pwrite(fd, holder_->buf + done, static_cast<std::size_t>(n - done), at + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) ok = fail(Outcome::cannot_write, e.path);
                done += w;
            }
            at += n;
        }
        if (ok && (ftruncate(fd, at) != 0 || fsync(fd) != 0)) ok = fail(Outcome::cannot_write, e.path);
        if (fd >= 0) close(fd);
        close(in);
        return ok;
    }

    // A copy back into its kept file: by its bytes where the caller holds
    // the file open, else by its name.
    bool copy_back(const Entry& e) {
        struct stat st;
        if (holder_ && lstat(e.path.c_str(), &st) == 0 && holder_->is(holder_->context, st.st_dev, st.st_ino)) {
            if (!write_back(e)) return false;
            return unlink(e.copy.c_str()) == 0 || fail(Outcome::cannot_remove, e.copy);
        }
        return rename(e.copy.c_str(), e.path.c_str()) == 0 || fail(Outcome::cannot_rename, e.copy);
    }

    // Every name of the file the run created for e removed, and a
    // reservation of its name; one the caller holds open at the user's name
    // is emptied and becomes its own. Where nothing tells the file at the
    // user's name from a later one, a next run moves it aside, said in a
    // line: never removed, never in the way. The user's name goes first:
    // while the new-file name stands beside it on the same inode, a next
    // run can still tell the file. Committed, only a second name the file
    // kept (its new-file name) goes, and a file that has its new-file name
    // alone (kept so until the commit where a link is another inode), or
    // beside the reservation of its naming cut short, is named the user's.
    bool removed_made(const Entry& e) {
        const Names names(newest_, e, !holder_);
        if (taken_ && names.at_new == Is::runs && names.at_file != Is::runs) return set_aside(e, names);
        if (committed_ && names.at_new == Is::runs && (names.at_file == Is::none || names.at_file == Is::reservation)) {
            second_names_ = true;
            if (names.at_file == Is::reservation && unlink(e.path.c_str()) != 0 && errno != ENOENT)
                return fail(Outcome::cannot_remove, e.path);
            return vakfileid::name_new(AT_FDCWD, e.new_file.c_str(), e.path.c_str()) == 0 ||
                   fail(Outcome::cannot_rename, e.new_file);
        }
        if (committed_) {
            if (names.at_new != Is::runs || names.at_file != Is::runs) return true;
            second_names_ = true;
            return unlink(e.new_file.c_str()) == 0 || errno == ENOENT || fail(Outcome::cannot_remove, e.new_file);
        }
        if (!removed_at_file(e, names)) return false;
        return names.at_new != Is::runs || unlink(e.new_file.c_str()) == 0 || errno == ENOENT ||
               fail(Outcome::cannot_remove, e.new_file);
    }

    // The file the run created for e, at its new-file name, moved to its
    // left-by-run name (a reservation of the user's name removed), and that
    // name noted for the line said.
    bool set_aside(const Entry& e, const Names& names) {
        second_names_ = true;
        if (names.at_file == Is::reservation && unlink(e.path.c_str()) != 0 && errno != ENOENT)
            return fail(Outcome::cannot_remove, e.path);
        if (vakfileid::name_new(AT_FDCWD, e.new_file.c_str(), e.left.c_str()) != 0)
            return fail(Outcome::cannot_rename, e.new_file);
        if (aside_at_ > 0 && aside_at_ + 2 < sizeof aside_) {
            aside_[aside_at_++] = ',';
            aside_[aside_at_++] = ' ';
        }
        aside_at_ += says::into(says::quoted_path, {e.left}, aside_ + aside_at_, sizeof aside_ - aside_at_);
        return true;
    }

    // The user's name of the file the run created for e, as names found it.
    bool removed_at_file(const Entry& e, const Names& names) {
        const struct stat& st = names.file_st;
        switch (names.at_file) {
        case Is::none:
            return true;
        case Is::untold:
            if (vakfileid::name_new(AT_FDCWD, e.path.c_str(), e.left.c_str()) != 0)
                return fail(Outcome::cannot_rename, e.path);
            vakkeep::says::say(vakkeep::says::moved_aside, {e.path, e.left});
            return true;
        case Is::runs:
            if (holder_ && holder_->is(holder_->context, st.st_dev, st.st_ino)) {
                const int fd = open(e.path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                const bool ok = fd >= 0 && ftruncate(fd, 0) == 0 && fsync(fd) == 0;
                if (fd >= 0) close(fd);
                if (!ok) return fail(Outcome::cannot_empty, e.path);
                holder_->emptied(holder_->context, e.path, st.st_dev, st.st_ino);
                return true;
            }
            break;
        case Is::reservation:
            break;
        }
        return unlink(e.path.c_str()) == 0 || errno == ENOENT || fail(Outcome::cannot_remove, e.path);
    }

    // n's directory is that of a newer entry of a file kept or created.
    bool seen_before(const Noted* n) const {
        for (const Noted* m = newest_; m != n; m = m->next)
            if ((m->entry.kind == Entry::keep || m->entry.kind == Entry::create) && m->entry.dir == n->entry.dir)
                return true;
        return false;
    }

    // The run's number in the name of its journal.
    static std::string_view run_of(const std::string& journal) {
        std::string_view name(journal);
        name.remove_prefix(name.rfind('/') + 1);
        if (name.starts_with(kPrefix)) name.remove_prefix(std::size(kPrefix) - 1);
        return name.substr(0, name.find('.'));
    }

    const Noted* newest_;
    bool committed_;
    const Holder* holder_;
    std::string_view run_;
    bool second_names_ = false;  // committed: a second name of a created file removed
    const std::string* taken_ = nullptr;  // committed: a name of a created file that another file has
    char aside_[2048] = {};  // the names set aside, quoted, split by ", "
    std::size_t aside_at_ = 0;
    Outcome out_;
};

}  // namespace

std::size_t describe(const Outcome& o, char* buf, std::size_t size) {
    if (!o.failed()) {
        if (size) buf[0] = '\0';
        return 0;
    }
    const char* desc = strerrordesc_np(o.err);
    return says::into(kWords[o.what].says, {o.path ? *o.path : std::string_view(), desc ? desc : "error"}, buf, size);
}

Outcome play(const Noted* newest, const std::string& journal, bool committed, const Holder* holder,
             void (*removed)(int)) {
    Play p(newest, journal, committed, holder);
    if (p.checked() && p.undone(removed)) p.forgotten(journal);
    return p.outcome();
}

}  // namespace vakjournal

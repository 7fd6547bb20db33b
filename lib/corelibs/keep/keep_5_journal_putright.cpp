#include "keep_5_journal_putright.h"

#include <algorithm>
#include <cerrno>
#include <climits>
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

#include "keep_1_sys.h"
#include "keep_2_fs_answers.h"
#include "keep_2_run_id.h"
#include "keep_2_says.h"
#include "keep_3_journal_format.h"
#include "keep_4_journal_life.h"
#include "keep_5_journal_play.h"

namespace vakjournal {

namespace {

namespace says = vakkeep::says;

using Held = bool (*)(dev_t, ino_t);

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// The names in dir; none when it cannot be read.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
    closedir(d);
    return names;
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

// A journal's name reserved where a link does not name the file
// (vakfileid::name_new): an empty file of mode 0 of the user's, which lists
// nothing and goes.
bool reserved(const struct stat& st) {
    return st.st_uid == geteuid() && S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 07777) == 0;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A journal a run that is gone left in its making, before it named it: it
// lists nothing and goes, under its lock (a live run's is locked).
void clear_making(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // Where nothing tells (locks that fail, a header not yet written), it
    // goes too: a run whose journal in the making is removed draws another
    // number.
    if (fstat(fd, &st) != 0) {
        close(fd);
        return;
    }
    const Life life = life_of(fd, F_WRLCK, Of::journal, Wait::no);
    if ((life == Life::dead || life == Life::cannot_be_told) && same_file(path, st)) unlink(path.c_str());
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

// Whether entry, something of a run in the directory dir, may concern the
// file (none: absent): the user's own always; another user's, in a
// directory others can write, only where that user owns the file (a run
// there writes and creates only its user's files).
bool may_concern(const struct stat& dir, const std::optional<struct stat>& file, const struct stat& entry) {
    return entry.st_uid == geteuid() || !vaksys::others_may_write(dir) || (file && file->st_uid == entry.st_uid);
}

// What runs other than own left for the file named leaf_name in dir (st),
// the file being file.
std::map<std::string, Left> left_in(const std::string& dir, const struct stat& st, const std::string& leaf_name,
                                    const std::optional<struct stat>& file, const std::string& own) {
    std::map<std::string, Left> runs;
    for (const std::string& name : names_in(dir)) {
        // Other users' things count too (a reader must not read what their
        // dead runs did not commit), but only where they concern the file.
        struct stat entry;
        const std::string path = joined(dir, name);
        if ((!name.starts_with(kPrefix) && !name.starts_with(leaf_name)) || lstat(path.c_str(), &entry) != 0 ||
            !may_concern(st, file, entry))
            continue;
        if (const auto run = beside_run(name, leaf_name); run && run->first != own)
            runs[run->first].beside.push_back(path);
        if (!name.starts_with(kPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(std::strlen(kPrefix));
        const std::string run(rest.substr(0, rest.find('.')));
        const std::string_view kind = rest.substr(run.size());
        if (!digits(run) || run == own) continue;
        if (kind == kMaking) {
            // In a directory others can write, only the user's own and its
            // owner's go.
            if (vaksys::trusted_in(st, entry)) clear_making(path);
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

bool journal_found(const Left& left) {
    return std::any_of(left.journals.begin(), left.journals.end(),
                       [](const std::string& j) { return exists(j) || exists(committed_of(j)); });
}

// Things a run left beside the file without a journal, but for partial copies.
bool orphans(const std::map<std::string, Left>& runs) {
    return std::any_of(runs.begin(), runs.end(), [](const auto& r) {
        return !journal_found(r.second) && !std::all_of(r.second.beside.begin(), r.second.beside.end(), is_partial);
    });
}

// What a run left beside the file real and its journal does not account
// for. A copy's name on real's own inode is no copy but a second name of the
// file (another user's hard link to it, say), which loses nothing by going:
// its owner's run removes it, said in a line. Any other thing but a partial
// copy refuses the run with why (another user's is that user's to look
// at); then the user's partial copies go (never trusted, never in the way).
void left_over(const std::string& real, const std::vector<std::string>& beside, const std::string& why,
               const std::string& subject, const std::string& run, bool reads) {
    struct stat file;
    const bool file_there = lstat(real.c_str(), &file) == 0;
    const auto second_name = [&](const std::string& path, const struct stat& st) {
        return file_there && path == copy_of(real, run) && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
    };
    for (const std::string& path : beside) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || is_partial(path)) continue;
        const bool second = second_name(path, st);
        if (st.st_uid != geteuid())
            says::refuse_others(reads, subject, run, st.st_uid, says::text(says::it_left, reads, {quoted(path), why}),
                                second ? says::others_run : says::others_left);
        if (!second) says::refuse(says::left_unaccounted, reads, {subject, run, quoted(path), why});
    }
    for (const std::string& path : beside) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid() || !S_ISREG(st.st_mode)) continue;
        const bool second = second_name(path, st);
        if (unlink(path.c_str()) == 0 && second) says::say(says::second_name_removed, {subject, quoted(path)});
        else if (second) says::refuse(says::left_unaccounted, reads, {subject, run, quoted(path), why});
    }
}

// The shared lock of real, open on a descriptor of its own (-1: none), for
// a look at what lies beside it with no live run writing it: taken within a
// bounded wait (a run ending well removes its copies before its journal,
// and holds its files' locks until then). Not taken in time, a live run is
// writing it: refused. Where this process holds the file, no other run
// writes it.
int without_writer(const std::string& real, Held held, const std::string& subject, bool reads) {
    const int fd = open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !held(st.st_dev, st.st_ino) &&
        life_of(fd, F_RDLCK, Of::file, Wait::bounded) == Life::live) {
        close(fd);
        says::refuse(says::another_writes, reads, {subject});
    }
    return fd;
}

// How a play of the put-right treats the files this process holds, and the
// descriptors holding the locks of the gone run's files.
struct Holding {
    Held held;
    std::vector<Emptied>* emptied;
    std::vector<int>* files;
};

bool holding_is(void* context, dev_t dev, ino_t ino) { return static_cast<Holding*>(context)->held(dev, ino); }

void holding_emptied(void* context, const std::string& path, dev_t dev, ino_t ino) {
    static_cast<Holding*>(context)->emptied->push_back({path, dev, ino});
}

// The rollback is on the disk: the files' locks go before the journal does.
void holding_settled(void* context) {
    for (int& fd : *static_cast<Holding*>(context)->files) {
        close(fd);
        fd = -1;
    }
}

// The files of a gone run put right from its journal, open and locked, with
// the journal's name as it stands.
class Recovery {
public:
    Recovery(std::string run, std::string journal, std::string subject, bool reads)
        : run_(std::move(run)), journal_(std::move(journal)), subject_(std::move(subject)), reads_(reads) {}
    // The journal's lock goes last: a run waiting for it finds the files free.
    ~Recovery() {
        for (const int fd : files_)
            if (fd >= 0) close(fd);
        if (journal_fd_ >= 0) close(journal_fd_);
    }

    // Puts the run right whole, or refuses with nothing touched; nothing to
    // do when another run put it right meanwhile, or when it is not gone and
    // does not concern real. True where the run is another user's and
    // committed: what it left beside real is its clean-up's, the bytes of
    // real are committed.
    bool run(const std::string& real, Held held, std::vector<Emptied>& emptied) {
        int fd = open_journal(O_RDWR);
        const int not_writable = fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS) ? errno : 0;
        if (not_writable) fd = open_journal(O_RDONLY);
        if (fd < 0) return unread(real, held, errno);
        journal_fd_ = fd;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
        if (reserved(st)) {
            if (same_file(journal_, st)) unlink(journal_.c_str());
            return false;
        }
        // Whether its run lives, told by its lock before anything it lists
        // is trusted; a run putting it right is waited for where it
        // concerns real.
        const short type = not_writable ? F_RDLCK : F_WRLCK;
        Life life = life_of(fd, type, Of::journal, Wait::no, run_);
        int err = errno;
        if (life != Life::dead && !concerns(fd, real)) return false;
        if (life == Life::being_put_right) {
            life = life_of(fd, type, Of::journal, Wait::bounded, run_);
            err = errno;
        }
        if (life == Life::live) says::refuse(says::another_writes, reads_, {subject_});
        if (life == Life::being_put_right)
            says::refuse(says::put_right_waited, reads_, {subject_, run_, std::to_string(int(kPutRightWait))});
        if (life == Life::cannot_be_told) untold(fd, err);
        // Under the lock, the name it has now tells where it stands.
        const std::string committed = committed_of(journal_);
        bool done = false;
        if (same_file(committed, st)) {
            done = true;
            journal_ = committed;
        } else if (!same_file(journal_, st)) {
            return false;
        }
        const auto parsed = parse(whole_text(fd), dir_of(journal_), run_);
        if (st.st_uid != geteuid()) {
            // Another user's: only its owner can put it right.
            if (done) return true;
            if (parsed ? names_file(parsed->entries, real) : !beside(real).empty())
                refuse_others(st.st_uid, parsed ? said(says::journal_names_it, {quoted(journal_)})
                                                : left_beside(beside(real)));
            return false;
        }
        if (!parsed) refuse(said(says::journal_unread, {quoted(journal_)}));
        const std::vector<Entry>& entries = parsed->entries;
        // Only a journal that names the file concerns the run, or one that
        // names no file at all (its run ended before its first change: it
        // goes with what it lists).
        const bool lists_files = std::any_of(entries.begin(), entries.end(), [](const Entry& e) {
            return e.kind == Entry::keep || e.kind == Entry::create;
        });
        if (lists_files && !names_file(entries, real)) return false;
        if (not_writable)
            refuse(said(says::journal_unopened, {quoted(journal_), std::strerror(not_writable)}));
        const std::vector<Entry> valid = without_void(entries, done);
        check(valid, held, done);
        play_back(valid, held, emptied, done);
        return false;
    }

private:
    [[noreturn]] void refuse(const std::string& why) const {
        says::refuse(says::cannot_put_right, reads_, {subject_, run_, why});
    }

    // Neither the lock of the journal open on fd nor its run can tell
    // whether the run lives (err: the lock's error, 0 where locks reach one
    // node or one mount, or the mount is unknown): where it ran, or the user,
    // can.
    [[noreturn]] void untold(int fd, int err) const {
        const auto parsed = parse(whole_text(fd), dir_of(journal_), run_);
        const vakrunid::RunId id = parsed ? parsed->header.run : vakrunid::RunId{};
        const std::string who = vakrunid::describe(run_, id), journal = quoted(journal_), dir = quoted(dir_of(journal_));
        const std::string why = says::locks_why(err, vakfsprobe::of(fd).reach);
        if (id.host[0] && std::string_view(id.host) != vakrunid::self().host)
            says::refuse(says::run_untold_on_host, reads_, {subject_, who, journal, dir, why, id.host, run_, run_});
        says::refuse(says::run_untold, reads_, {subject_, who, journal, dir, why, run_});
    }

    // entries (of a journal of the user's) but those naming what its run
    // could not have changed, each said in a line: a kept file its user
    // could not have written (in a directory others can write, one of
    // another user; committed, its copy is the user's and goes), a file at
    // the name of a created one that is not the user's (a created file is
    // its creator's), a link not of the run's name or not the user's.
    std::vector<Entry> without_void(const std::vector<Entry>& entries, bool done) const {
        std::set<std::pair<Entry::Kind, std::string>> voided;
        for (const Entry& e : entries) {
            struct stat st;
            if (lstat(e.path.c_str(), &st) != 0) {
                continue;
            } else if (e.kind == Entry::keep) {
                if (done || st.st_uid == geteuid()) continue;
                struct stat dir;
                if (lstat(e.dir.c_str(), &dir) == 0 && !vaksys::others_may_write(dir) &&
                    faccessat(AT_FDCWD, e.path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0)
                    continue;
            } else if (e.kind == Entry::created) {
                if (st.st_uid == geteuid()) continue;
            } else if (e.kind == Entry::link) {
                if (leaf(e.path) == link_name(run_) && S_ISREG(st.st_mode) && st.st_uid == geteuid()) continue;
            } else {
                continue;
            }
            if (voided.insert({e.kind, e.path}).second)
                says::say(says::entry_void, {subject_, run_, quoted(journal_), quoted(e.path)});
        }
        std::vector<Entry> valid;
        for (const Entry& e : entries) {
            const Entry::Kind as = e.kind == Entry::copied ? Entry::keep : e.kind;
            if (!voided.count({as, e.path})) valid.push_back(e);
        }
        return valid;
    }

    int open_journal(int access) const {
        const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        const int fd = open(journal_.c_str(), flags);
        return fd >= 0 || errno != ENOENT ? fd : open(committed_of(journal_).c_str(), flags);
    }

    static bool names_file(const std::vector<Entry>& entries, const std::string& real) {
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == real; });
    }

    // real's copy or a file the run was creating for real, beside it; ""
    // where it left neither.
    std::string beside(const std::string& real) const {
        for (const std::string& at : {copy_of(real, run_), new_file_of(real, run_)})
            if (exists(at)) return at;
        return "";
    }

    // The journal open on fd (read without its lock) names real, or cannot
    // be read and its run left something beside real.
    bool concerns(int fd, const std::string& real) const {
        const auto parsed = parse(whole_text(fd), dir_of(journal_), run_);
        return parsed ? names_file(parsed->entries, real) : !beside(real).empty();
    }

    // The journal cannot be opened (err). One that cannot be read may name
    // the file: what its run left beside the file tells. Another user's
    // committed one: its bytes are committed (true). Another user's
    // otherwise: its run is told live by the file's lock (held by a live
    // run), else refused where it still left something beside the file.
    bool unread(const std::string& real, Held held, int err) const {
        struct stat st;
        const bool done = lstat(committed_of(journal_).c_str(), &st) == 0;
        if (err == ENOENT || (!done && lstat(journal_.c_str(), &st) != 0)) return false;
        if (st.st_uid == geteuid()) {
            if (!done && reserved(st)) {
                unlink(journal_.c_str());
                return false;
            }
            if (!beside(real).empty())
                refuse(said(says::journal_unread_for, {quoted(journal_), std::strerror(err)}));
            return false;
        }
        if (done || beside(real).empty()) return done;
        const int fd = without_writer(real, held, subject_, reads_);
        const std::string left = exists(journal_) ? beside(real) : "";
        if (fd >= 0) close(fd);
        if (!left.empty()) refuse_others(st.st_uid, left_beside(left));
        return false;
    }

    // A part of a refusal's text.
    std::string said(says::Says what, std::initializer_list<std::string_view> details) const {
        return says::text(what, reads_, details);
    }

    std::string left_beside(const std::string& path) const {
        return said(says::it_left, {quoted(path), says::text(says::beside_it, reads_, {})});
    }

    [[noreturn]] void refuse_others(uid_t owner, const std::string& why) const {
        says::refuse_others(reads_, subject_, run_, owner, why);
    }

    void needs_to_write(const std::string& dir) {
        if (!dirs_.insert(dir).second) return;
        if (exists(dir) && faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            refuse(said(says::dir_unwritten, {quoted(dir), std::strerror(errno)}));
    }

    // Every file of the run locked (but those this process holds), every
    // directory to change writable: or a refusal, before anything is
    // touched.
    void check(const std::vector<Entry>& entries, Held held, bool done) {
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
                files_.push_back(fd);
                // A lock that fails tells nothing: the journal told its run gone.
                const Holds holds = holder_of(fd, rw ? F_WRLCK : F_RDLCK, Wait::no);
                if (holds == Holds::reader || holds == Holds::writer) refuse(said(says::file_in_use, {quoted(*at)}));
            }
        }
    }

    // The journal's entries played back, said in a line.
    void play_back(const std::vector<Entry>& entries, Held held, std::vector<Emptied>& emptied, bool done) {
        // Newest first, as the run noted them.
        std::vector<Noted> chain(entries.size());
        for (std::size_t i = 0; i < chain.size(); ++i) {
            chain[i].entry = entries[i];
            chain[i].next = i ? &chain[i - 1] : nullptr;
        }
        std::vector<char> buf(std::size_t{1} << 20);
        Holding holding{held, &emptied, &files_};
        const Holder holder{holding_is, holding_emptied, holding_settled, &holding, buf.data(), buf.size()};
        const Outcome o = play(chain.empty() ? nullptr : &chain.back(), journal_, done, &holder);
        char said[2 * PATH_MAX + 256];
        describe(o, said, sizeof said);
        // A copy that cannot be told the run's, or a kept file that is
        // another: the user tells, by keeping the copy or removing it.
        if (!o.touched && (o.what == Outcome::copy_not_the_run_s || o.what == Outcome::file_not_the_kept)) {
            const bool at_copy = o.what == Outcome::copy_not_the_run_s;
            const std::string file =
                at_copy ? o.path->substr(0, o.path->size() - std::strlen(kBeforeRun) - run_.size()) : *o.path;
            says::refuse(says::copy_untold, reads_,
                         {subject_, run_, said, at_copy ? *o.path : copy_of(file, run_), file, run_});
        }
        if (o.failed() && !o.touched) refuse(said);
        if (o.failed()) says::refuse(says::put_right_cut_short, reads_, {subject_, run_, said});
        says::say(done ? says::cleaned_up : says::rolled_back, {subject_, run_, quoted(journal_)});
    }

    std::string run_, journal_, subject_;
    bool reads_;
    int journal_fd_ = -1;
    std::vector<int> files_;
    std::set<std::string> dirs_;
};

}  // namespace

std::vector<Emptied> put_right_dead(const std::string& real, const std::string& own, const std::string& subject,
                                    Held held, bool reads) {
    std::vector<Emptied> emptied;
    const std::string dir = dir_of(real), leaf_name = leaf(real);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return emptied;
    std::optional<struct stat> file;
    if (struct stat fs; lstat(real.c_str(), &fs) == 0) file = fs;
    auto runs = left_in(dir, st, leaf_name, file, own);
    // Things beside the file count as left without a journal only once the
    // journal is known to be gone under the file's lock, held through the
    // second look and what it decides.
    int fd = -1;
    if (orphans(runs)) {
        fd = without_writer(real, held, subject, reads);
        runs = left_in(dir, st, leaf_name, file, own);
    }
    const std::string no_journal = says::text(says::without_journal, reads, {});
    for (const auto& [run, left] : runs)
        if (!journal_found(left)) left_over(real, left.beside, no_journal, subject, run, reads);
    if (fd >= 0) close(fd);
    for (const auto& [run, left] : runs) {
        bool others_committed = false;
        for (const std::string& journal : left.journals)
            others_committed = Recovery(run, journal, subject, reads).run(real, held, emptied) || others_committed;
        // What the journal's void entries named stays, its journal gone.
        if (!others_committed)
            left_over(real, left.beside,
                      journal_found(left) ? says::text(says::journal_not_naming, reads, {}) : no_journal, subject,
                      run, reads);
    }
    return emptied;
}

}  // namespace vakjournal

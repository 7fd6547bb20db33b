// The run's journal: one file per run, the run's single commit point. It
// lists every file the run keeps or creates and every directory it leaves
// something in, each name listed (and synced) before the thing it names
// exists. Everything of a run lies beside the files it changes: a kept
// file's copy beside it, the journal beside the first file the run changes,
// and in every other directory that takes something of the run a link
// before-run.N.link giving the journal's path, so whatever the run left
// leads to its journal. The run commits by renaming the journal from
// before-run.N.journal to before-run.N.committed, synced; whether run N
// finished is decided by that name alone. A run holds the lock of its
// journal's first byte while it lives; a run putting a gone run right holds
// the whole journal's, so the two can be told apart.
//
// One routine plays a journal back (play): the run itself at a stop (and
// at its good end, to clean up after the commit), or the next run that meets
// what a gone run left: rolled back whole (every copy back, every file it
// created removed) or, where it committed, its clean-up completed. Its
// journal goes last, so a play cut short is taken up again by the next run.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace vakjournal {

// The names of what run N leaves: beside a kept FILE, its copy
// FILE.before-run.N and, while it is written, FILE.partial-copy.N; beside
// the files it changes, its journal before-run.N.journal (.committed) or
// its link before-run.N.link; a journal being made, before it is locked,
// before-run.N.making; a file it creates, until it is noted and takes its
// name, FILE.new-file.N.
inline constexpr char kBeforeRun[] = ".before-run.";
inline constexpr char kPartialCopy[] = ".partial-copy.";
inline constexpr char kPrefix[] = "before-run.";
inline constexpr char kJournal[] = ".journal";
inline constexpr char kCommitted[] = ".committed";
inline constexpr char kLink[] = ".link";
inline constexpr char kMaking[] = ".making";
inline constexpr char kNewFile[] = ".new-file.";

// The directory of path: "/" for a file at the root, "." without a slash.
std::string dir_of(const std::string& path);

// The last component of path.
std::string leaf(const std::string& path);

// path quoted for the shell: 'a b', 'it'\''s'.
std::string quoted(const std::string& path);

// One entry: a file kept (path, its inode number, and the size and time of
// change its copy bears), a file to be created (path), a file created (path,
// dev, ino, birth time), a link (path), or the copy of a kept file made
// (path: the kept file; ino and birth time: the copy's own). A file is
// known by what a remount or another node keeps: a created file by its inode
// number with its birth time (with its device where the file system gives
// no birth time), a copy by its owner, size and time of change, which the
// run gives it from the file, and its own inode and birth time. The names
// derived from path (dir; the copy and partial copy of a kept file; the
// new-file name of a created one) are set by named().
struct Entry {
    enum Kind { keep, create, created, link, copied } kind;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    long long size = -1;      // -1: not noted (journals of earlier versions)
    long long mtime_ns = -1;
    long long btime_ns = -1;  // -1: the file system gives no birth time (or not noted)
    std::string dir{}, copy{}, partial{}, new_file{};
};

// e with its derived names for run.
Entry named(Entry e, const std::string& run);

// The copy's names of file for run: FILE.before-run.N, FILE.partial-copy.N.
std::string copy_of(const std::string& file, const std::string& run);
std::string partial_of(const std::string& file, const std::string& run);
// The name a file the run creates has until it is noted: FILE.new-file.N.
std::string new_file_of(const std::string& file, const std::string& run);
// The journal of run in dir, as it is written (before-run.N.journal) and
// once committed (before-run.N.committed); the committed name of a journal's
// path; the name of a link to it (before-run.N.link) and of a journal being
// made (before-run.N.making).
std::string journal_of(const std::string& dir, const std::string& run);
std::string committed_of(const std::string& journal);
std::string link_name(const std::string& run);
std::string making_name(const std::string& run);

// The birth time of the file open on fd in nanoseconds (statx), or -1 where
// the file system gives none.
long long birth_of(int fd);

// A journal's entries, newest first.
struct Noted {
    Entry entry;
    const Noted* next = nullptr;
};

// The journal of this process's run. Called from ordinary code; each returns
// false with errno set on a failure.
class Writer {
public:
    // Makes the journal of run in dir, locked before it takes its name,
    // empty of entries. EEXIST: the number is another run's, the caller
    // draws another. On a failure nothing is left and failed_call() names
    // the call ("lock": the file system cannot lock it).
    bool open(const std::string& dir, const std::string& run);
    bool is_open() const { return fd_ >= 0; }
    // Appends entries, synced, after making each directory of places (its
    // name and an open descriptor) lead to the journal unless it holds the
    // journal or a link already: the link is listed with the entries and
    // made, synced, once they are on the disk. What is on the disk is noted
    // (noted()). A failed write or sync breaks the journal for good
    // (broken(), failed_path() naming the file or directory): nothing is
    // tried again. A place that takes no link leaves it whole.
    bool add(const std::vector<Entry>& entries, const std::vector<std::pair<std::string, int>>& places);
    bool broken() const { return broken_ != 0; }
    const std::string& failed_path() const { return failed_path_; }
    // The call that failed ("open", "lock", "write", "rename", ...).
    const char* failed_call() const { return failed_call_; }
    // What the journal on the disk lists, newest first: read by a stop
    // without a lock.
    const Noted* noted() const { return noted_.load(); }
    // Its name as it stands.
    const std::string& path() const { return committed_ ? committed_path_ : path_; }
    // The commit: the journal renamed to its committed name, synced; on a
    // failure failed_path() names what failed (the directory: renamed, not
    // synced, path() the committed name).
    bool commit();
    // Forgets the journal and what it noted (a new run of the process makes
    // its own): never while a stop may play it.
    void close_all();

private:
    int fd_ = -1;
    int dir_fd_ = -1;
    bool committed_ = false;
    bool fresh_ = false;  // its directory not synced since it was made
    int broken_ = 0;      // the errno of a failed write or sync
    const char* failed_call_ = "open";
    std::string dir_, run_, path_, committed_path_, failed_path_;
    std::vector<std::string> link_dirs_;
    std::atomic<const Noted*> noted_{nullptr};

    bool broke();
    void note(const Entry& e);
};

// What a play of a journal met: nothing (fine), or the first thing that
// went wrong, the file it concerns, errno (0 where nothing failed but a file
// is not the run's) and whether anything had been touched by then.
struct Outcome {
    enum What {
        fine,
        copy_not_yours,      // its copy is another user's
        copy_not_the_run_s,  // another file has the copy's name
        file_not_the_kept,   // another file has the name of the file it kept
        file_untold,         // a file it created cannot be told from another on its inode
        cannot_read,
        cannot_write,
        cannot_rename,
        cannot_remove,
        cannot_sync,
        cannot_empty,
    } what = fine;
    const std::string* path = nullptr;
    int err = 0;
    bool touched = false;
    bool failed() const { return what != fine; }
};

// o in words into buf (cut to size, ended by a NUL): "its copy 'x' is not
// yours", or "cannot rename 'x': Input/output error". Its length.
// Async-signal-safe.
std::size_t describe(const Outcome& o, char* buf, std::size_t size);

// How a play treats the files of the process that plays (a next run): a
// file it holds open (is) is put back by its bytes through buf, and one the
// gone run created is emptied (and given to emptied) instead of removed.
struct Holder {
    std::function<bool(dev_t, ino_t)> is;
    std::function<void(const std::string&, dev_t, ino_t)> emptied;
    char* buf;
    std::size_t size;
};

// Plays the journal of run back from its entries (newest first), the
// journal's name as it stands: rolled back (every copy back into its file,
// every file the run created removed) or, committed, its copies removed;
// then each directory touched synced, the links removed (their directories
// synced) and the journal last. First every copy and kept file is checked
// to be the run's, touching nothing on a mismatch. A file listed to be
// created goes only where it is the very file the run created: at its
// new-file name (the user's) when no creation was noted, else where its
// inode and birth time are those noted; a next run (holder set) refuses one
// whose birth time was not noted (file_untold), the run's own stop trusts
// its inode. A partial copy is never trusted nor in the way: the user's is
// removed, another's left. What cannot be done leaves the journal for the
// next run. removed, when set, is called after each copy removed with their
// count. Async-signal-safe without a holder.
Outcome play(const Noted* newest, const std::string& journal, bool committed, const Holder* holder,
             void (*removed)(int) = nullptr);

// Puts right every run other than own that is gone and left something for
// the file real (a full path, existing or not), found beside it: each is
// rolled back or completed whole, and said in a line on standard error
// after the subject ("history \"s.H\" of tag srch"). held(dev, ino) tells
// the files this process holds open and locked: they are put back in place
// (their bytes written back; one the gone run created is emptied and
// returned). A journal's run is told live by its lock before anything it
// lists is trusted: a live run's journal is never played (a file it names
// is refused as written by another run), one another run is putting right
// is waited for (a bounded time), one whose lock cannot be taken (a file
// system without locks) is refused naming the file system. A journal that
// cannot be read concerns the file only where its run left something beside
// it. Where a run cannot be put right whole (a file of it locked by a live
// run, a copy that is not the one it made, a journal that is not the
// user's, a directory that cannot be written, leftovers without a journal
// once the file's lock shows no live run writing it), the run is refused:
// vakerr naming the subject and why, with nothing touched. The user's
// partial copies left without a journal are removed.
struct Emptied {
    std::string path;
    dev_t dev;
    ino_t ino;
};
// reads: the caller only reads the file (an input), and a refusal says
// "it is not read".
std::vector<Emptied> put_right(const std::string& real, const std::string& own, const std::string& subject,
                               const std::function<bool(dev_t, ino_t)>& held, bool reads = false);

}  // namespace vakjournal

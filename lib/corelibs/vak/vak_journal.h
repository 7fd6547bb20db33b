// The run's journal: one file per run, the run's single commit point. It
// lists every file the run keeps or creates and every place it leaves
// something in, each name listed (and synced) before the thing it names
// exists. The run commits by renaming it from before-run.N.journal to
// before-run.N.committed, synced; whether run N finished is decided by that
// name alone. Every directory other than the journal's that takes something
// of the run (a copy, a partial copy, a created file) holds a link
// before-run.N.link giving the journal's path, so whatever the run left
// leads to its journal. A run holds the lock of its journal while it lives.
//
// A run that is gone is put right by the next run that meets it: rolled back
// whole (every copy back, every file it created removed) or, where it
// committed, its clean-up completed; its journal is removed last, so a
// recovery cut short is taken up again by the next run.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace vakjournal {

// The names of what run N leaves: beside an output FILE, its copy
// FILE.before-run.N, a copy being written FILE.partial-copy.N; away from it,
// the same names with .K after N; its journal, link and private directory
// before-run.N.journal (.committed), before-run.N.link, before-run.N.XXXXXX;
// a journal being made, before it is locked, before-run.N.making.
inline constexpr char kBeforeRun[] = ".before-run.";
inline constexpr char kPartialCopy[] = ".partial-copy.";
inline constexpr char kPrefix[] = "before-run.";
inline constexpr char kJournal[] = ".journal";
inline constexpr char kCommitted[] = ".committed";
inline constexpr char kLink[] = ".link";
inline constexpr char kMaking[] = ".making";

// The directory of path: "/" for a file at the root, "." without a slash.
std::string dir_of(const std::string& path);

// path quoted for the shell: 'a b', 'it'\''s'.
std::string quoted(const std::string& path);

// One entry: a file kept (path, its copy, ino; the partial copy's name is
// the copy's with kPartialCopy for kBeforeRun), a file to be created
// (path), a file created (path, dev, ino), a link (path) or a private
// directory (path). A file is known by its inode number, which a remount
// or another node keeps (the device number may not).
struct Entry {
    enum Kind { keep, create, created, link, private_dir } kind;
    std::string path;
    std::string copy;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The partial copy's name of a copy.
std::string partial_of(const std::string& copy);

// The journal of this process's run. Called from ordinary code but where
// said; each returns false with errno set on a failure.
class Writer {
public:
    // Makes the journal of run in dir, locked before it takes its name,
    // empty of entries (on the disk with its first entries). EEXIST: the
    // number is another run's, the caller draws another.
    bool open(const std::string& dir, const std::string& run);
    bool is_open() const { return fd_ >= 0; }
    const std::string& dir() const { return dir_; }
    // Appends entries, synced, after making each directory of places (its
    // name and an open descriptor) lead to the journal unless it holds the
    // journal or a link already: the link is listed with the entries and
    // made, synced, once they are on the disk. A failed write or sync breaks
    // the journal for good (broken(), failed_path() naming the file or
    // directory): nothing is tried again. A place that takes no link leaves
    // it whole.
    bool add(const std::vector<Entry>& entries, const std::vector<std::pair<std::string, int>>& places);
    bool broken() const { return broken_ != 0; }
    const std::string& failed_path() const { return failed_path_; }
    // Its name as it stands.
    const std::string& path() const { return committed_ ? committed_path_ : path_; }
    // The commit: the journal renamed to its committed name, synced; on a
    // failure failed_path() names what failed.
    bool commit();
    // After a failed commit: back to its first name.
    void uncommit();
    // The links removed, their directories synced: false when a sync failed
    // (failed_link_dir() names the first). Async-signal-safe.
    bool remove_links();
    const std::string& failed_link_dir() const { return link_dirs_[failed_dir_]; }
    // The journal removed, under the name it has (whether its removal reaches
    // the disk matters not: what it lists is gone). Async-signal-safe.
    void remove_journal();
    // Forgets the journal (a new run of the process makes its own).
    void close_all();

private:
    int fd_ = -1;
    int dir_fd_ = -1;
    bool committed_ = false;
    bool fresh_ = false;  // its directory not synced since it was made
    int broken_ = 0;      // the errno of a failed write or sync
    std::size_t failed_dir_ = 0;
    std::string dir_, run_, path_, committed_path_, failed_path_;
    std::vector<std::string> link_dirs_;
    std::vector<std::string> links_;
    std::vector<int> link_dir_fds_;

    bool broke();
};

// The data path's first entry as names are put after it ("" where there is
// none, or it is standard output).
std::string data_path_prefix();

// The temporary directory: TMPDIR, else /tmp.
std::string temp_dir();

// Where a journal goes when the directory of the run's first output cannot
// take it, in order: the data path's first directory, the per-user data
// directory, the temporary directory.
std::vector<std::string> journal_places();

// The places away from a file that a run's copies and journal may take, as
// this run finds them: the places above, /tmp, and the private directories
// before-run.N.XXXXXX under the temporary directory and /tmp.
std::vector<std::string> places_away();

// A file a gone run created that this process holds open: emptied by the
// rollback, it is now the caller's to treat as a file it created.
struct Emptied {
    std::string path;
    dev_t dev;
    ino_t ino;
};

// Puts right every run other than own that is gone and left something for
// the file real (a full path, existing or not), found beside it and in the
// places away: each is rolled back or completed whole, and said in a line
// on standard error after the subject ("history \"s.H\" of tag srch").
// held(dev, ino) tells the files this process holds open and locked: they
// are put back in place (their bytes written back; one the gone run created
// is emptied and returned). Where a run cannot be put right whole (a file of
// it locked by a live run, a copy that cannot be read, a journal or copy
// that is not the user's, a place that cannot be written, leftovers without
// a journal), the run is refused: vakerr naming the subject and why, with
// nothing touched.
std::vector<Emptied> put_right(const std::string& real, const std::vector<std::string>& away,
                               const std::string& own, const std::string& subject,
                               const std::function<bool(dev_t, ino_t)>& held);

}  // namespace vakjournal

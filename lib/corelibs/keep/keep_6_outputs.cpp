#include "keep_6_outputs.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guarded_exit.h"
#include "keep_1_sys.h"
#include "keep_2_file_id.h"
#include "keep_2_says.h"
#include "keep_3_journal_format.h"
#include "keep_4_fs_probe.h"
#include "keep_4_run_locks.h"
#include "keep_5_journal_play.h"
#include "keep_5_journal_putright.h"
#include "keep_5_journal_writer.h"
#include "keep_6_copies.h"
#include "keep_6_gates.h"

namespace {

namespace gates = vakkeep::gates;
namespace locks = vakkeep::locks;
namespace copies = vakkeep::copies;
namespace says = vakkeep::says;
namespace journal = vakjournal::writer;
using vakjournal::Entry;

using Key = std::pair<dev_t, ino_t>;

// What the keeping knows of a tag, told by its callers.
struct Tag {
    // How the run opened it (vakkeep_tag_use).
    vakkeep_use use = vakkeep_use::none;
    // An update tag the run writes (vakkeep_output).
    bool written = false;
    // Kept by vakkeep_tag: its history, and its data files once data.
    bool kept = false;
    bool data_kept = false;
};

// The run's transaction, under its mutex.
struct State {
    std::mutex keeping;
    // Each tag as it was told from above.
    std::map<std::string, Tag, std::less<>> tags;
    // Files kept by this run (device, inode).
    std::set<Key> files;
    // Files the process created for its tags (vakkeep_created), kept or not.
    std::set<Key> created;
    // The files (real paths) put right already by this run: once each before
    // it first opens them, and once each again under its lock.
    std::set<std::string> righted_unlocked, righted_locked;
    // Whether the run said it met a file system whose locks cannot tell runs
    // apart.
    bool told_side_by_side = false;
    // The mode a file the run creates takes once noted.
    mode_t create_mode = 0664;
    // The run's number, shared by the names of its copies.
    std::string run;
    // Directories of the run's files, open.
    std::map<std::string, int> dirs;
    void (*removal)(int) = nullptr;
};
State g;

// The tag as it was told, or none.
const Tag* told(const char* tag) {
    const auto it = g.tags.find(tag);
    return it == g.tags.end() ? nullptr : &it->second;
}

// Whether the run has tag open.
bool is_open(const char* tag) {
    const Tag* t = told(tag);
    return t && t->use != vakkeep_use::none;
}

// Whether the run writes the files of tag: an output, or an update it writes.
bool writes(const char* tag) {
    const Tag* t = told(tag);
    return t && (t->use == vakkeep_use::output || (t->use == vakkeep_use::update && t->written));
}

// Whether the run only reads the files of tag: an input, or an update it
// does not write.
bool reads(const char* tag) {
    const Tag* t = told(tag);
    return t && (t->use == vakkeep_use::input || (t->use == vakkeep_use::update && !t->written));
}

// The stop of this run: every copy back, every file the run created
// removed, as its journal lists them; what could not be put back is left
// with the journal for the next run, said in a line. Async-signal-safe:
// allocates nothing.
void roll_back_own() {
    if (!journal::is_open()) return;
    const vakjournal::Outcome o = vakjournal::play(journal::noted(), journal::path(), false, nullptr);
    if (!o.failed()) return;
    // "its copy 'x' is not yours", or "cannot rename 'x': Input/output error".
    char said[2 * PATH_MAX + 256];
    vakjournal::describe(o, said, sizeof said);
    says::say(says::not_put_back_whole, {said, journal::path()});
}

// The end of the run's process by _exit (guarded_exit, a test's child) is a
// good end too, unless a stop was made (which ends it already).
void release_at_exit() {
    if (gates::owner() && gates::is_running()) vakkeep_release();
}

// The run's number, drawn at random.
void draw_run_number() {
    std::random_device seed;
    g.run = std::to_string(std::uniform_int_distribution<int>(1, std::numeric_limits<int>::max())(seed));
}

// Once per run, as its keeping begins.
void arm() {
    if (gates::armed()) return;
    draw_run_number();
    g.righted_unlocked.clear();
    g.righted_locked.clear();
    g.told_side_by_side = false;
    // Files the run creates are made with mode 0 and given this one once
    // noted (the mode an open with 0664 gives).
    const mode_t mask = umask(0);
    umask(mask);
    g.create_mode = 0664 & ~mask;
    static std::once_flag once;
    std::call_once(once, [] {
        core::add_failure_cleanup([] { vakkeep_restore(); });
        std::atexit(vakkeep_release);
        core::add_exit_cleanup(release_at_exit);
    });
    gates::arm(roll_back_own);
}

std::string subject(const char* what, const std::string& name, const char* tag) {
    return says::text(says::subject_of_tag, false, {what, name, tag});
}

// A file this process holds open that a gone run had created is emptied and
// becomes this run's creation.
void adopt(const std::string& full, dev_t dev, ino_t ino, int fd, const std::string& subject_text,
           const char* tag);

// Puts right every run that is gone and left something for the file real:
// once before the file is opened, and once again under its lock (locked),
// which no run can take any more.
void right_gone_runs(const std::string& real, const char* what, const std::string& name, const char* tag,
                     bool locked = false) {
    if (!(locked ? g.righted_locked : g.righted_unlocked).insert(real).second) return;
    // What the put-right names asks the probe of the file's file system.
    if (const int dir = open(vakjournal::dir_of(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        vakfsprobe::of_dir(dir);
        close(dir);
    }
    const std::string text = subject(what, name, tag);
    for (const auto& e : vakjournal::put_right_dead(real, g.run, text, locks::holds, reads(tag)))
        adopt(e.path, e.dev, e.ino, -1, text, tag);
}

// The real path of name, a file that may not exist yet.
std::string real_of(const std::string& name);

// The real path of name: the file's own where it exists, else real_of's.
std::string resolved_of(const std::string& name) {
    char real[PATH_MAX];
    return realpath(name.c_str(), real) ? std::string(real) : real_of(name);
}

void check_left(const std::string& name, const char* what, const char* tag) {
    char real[PATH_MAX];
    if (realpath(name.c_str(), real)) right_gone_runs(real, what, name, tag, true);
}

// Whether the locks of the file open on fd can tell runs apart: they did
// not fail (err) and reach every node and mount, or every process of this
// host on a file system of its own. Where not, said once a run.
bool locks_tell(int fd, const std::string& name, int err) {
    const vakfsprobe::Reach reach = vakfsprobe::of(fd).reach;
    if (!err && (reach == vakfsprobe::Reach::cluster || reach == vakfsprobe::Reach::host)) return true;
    if (g.told_side_by_side) return false;
    g.told_side_by_side = true;
    says::say(says::side_by_side, {vakjournal::quoted(vakjournal::dir_of(real_of(name))), says::locks_why(err, reach)});
    return false;
}

int journaled_or_refused(const std::string& dir, const std::vector<vakjournal::Entry>& entries,
                         const std::string& subject_text, const char* tag);

// An output the run writes where locks cannot tell runs apart: noted in the
// run's journal at once (its size and time as they are), so that a reader
// or writer meeting it finds its run by the journal, not only once the run
// first changes it.
void note_writer(const struct stat& st, const std::string& name, const char* what, const char* tag) {
    if (g.files.count({st.st_dev, st.st_ino})) return;
    const std::string real = resolved_of(name);
    journaled_or_refused(vakjournal::dir_of(real),
                         {Entry::kept(real, st)},
                         subject(what, name, tag), tag);
}

// The lock of the file st of tag, open on fd, for this run: the write lock
// of an output, the shared lock of an input (reads). A file another run
// writes is refused, and one another run reads where this run writes it.
// Where the lock fails, the run goes on: the journals tell runs apart. Then
// what gone runs left for it is put right.
void lock_for_run(const struct stat& st, int fd, const std::string& name, const char* what, const char* tag,
                  bool reads) {
    const locks::Took took = reads ? locks::read(st, fd) : locks::write(st, fd, name);
    switch (took) {
    case locks::Took::mine:
        return;
    case locks::Took::taken:
    case locks::Took::failed: {
        const bool tell = locks_tell(fd, name, took == locks::Took::failed ? errno : 0);
        check_left(name, what, tag);
        if (!tell && !reads) note_writer(st, name, what, tag);
        return;
    }
    case locks::Took::by_reader:
        says::refuse(says::another_reads, reads, {subject(what, name, tag)});
    case locks::Took::by_writer:
        says::refuse(says::another_writes, reads, {subject(what, name, tag)});
    case locks::Took::no_fd:
        says::refuse(says::cannot_lock, reads, {subject(what, name, tag), std::strerror(errno)});
    }
}

// The directory dir, open for the run's files.
int place_dir(const std::string& dir, const char* tag) {
    if (const auto it = g.dirs.find(dir); it != g.dirs.end()) return it->second;
    const int fd = vaksys::open_directory(dir, tag, "copy directory");
    if (fd < 0) return fd;
    g.dirs[dir] = fd;
    vakfsprobe::of_dir(fd);
    return fd;
}

// One file to keep: its names, status and a descriptor open for reading and
// writing.
struct Target {
    std::string name;
    const char* what;
    std::string real;
    struct stat st;
    int fd;
};

// Makes the run's journal, before its first change, beside the file it is
// about to change or create (in dir).
void ensure_journal(const std::string& dir, const std::string& subject_text) {
    if (journal::is_open()) return;
    // A number another run has (nothing of this run bears it yet): another.
    for (int tries = 0; tries < 10; ++tries) {
        if (vakkeep_gated([&] { return journal::open(dir, g.run); })) {
            copies::progress(0);
            return;
        }
        if (errno != EEXIST) break;
        draw_run_number();
    }
    says::refuse(says::no_journal, false,
                 {subject_text, vakjournal::quoted(dir), says::failure(journal::failed_call())});
}

// entries could not be noted in the journal, in dir: the run fails (a write
// or sync that failed is never tried again).
[[noreturn]] void not_noted(const std::string& dir, const std::string& subject_text) {
    if (journal::broken())
        says::refuse(says::journal_broken, false,
                     {subject_text, vakjournal::quoted(journal::failed_path()), std::strerror(errno)});
    says::refuse(says::cannot_note, false, {subject_text, vakjournal::quoted(dir), std::strerror(errno)});
}

// Lists entries of files in dir in the journal (made first where there is
// none yet), dir leading to it: dir, open; the run is refused where it
// cannot.
int journaled_or_refused(const std::string& dir, const std::vector<vakjournal::Entry>& entries,
                         const std::string& subject_text, const char* tag) {
    const int fd = place_dir(dir, tag);
    if (fd < 0)
        says::refuse(says::directory_unopened, false, {subject_text, vakjournal::quoted(dir), std::strerror(errno)});
    ensure_journal(dir, subject_text);
    if (!vakkeep_gated([&] { return journal::add(entries, {{dir, fd}}); })) not_noted(dir, subject_text);
    return fd;
}

// The files of a tag listed in the journal at once (one sync), each with
// the size and time of change its copy will bear. A file whose directory
// takes no new file is refused: neither its copy nor the run's journal or
// link could lie beside it, where a later run looks.
void prelist(std::vector<Target>& files, const char* tag) {
    std::vector<vakjournal::Entry> entries;
    std::vector<std::pair<std::string, int>> places;
    for (Target& t : files) {
        const std::string dir = vakjournal::dir_of(t.real), text = subject(t.what, t.name, tag);
        if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
            says::refuse(says::no_new_file, false, {text, vakjournal::quoted(dir), std::strerror(errno)});
        const int fd = place_dir(dir, tag);
        if (fd < 0 || vakfileid::fresh_stat(t.fd, t.st) != 0)
            says::refuse(says::no_copy, false, {text, says::failure(fd < 0 ? "open" : "statx")});
        ensure_journal(dir, text);
        entries.push_back(Entry::kept(t.real, t.st));
        places.emplace_back(dir, fd);
    }
    if (entries.empty()) return;
    if (!vakkeep_gated([&] { return journal::add(entries, places); }))
        not_noted(vakjournal::dir_of(files.front().real), subject(files.front().what, files.front().name, tag));
}

// A file of tag that no copy can be kept of: the run fails (a stop removes
// its partial copy).
[[noreturn]] void no_copy(const Target& t, const char* tag, const std::string& why) {
    says::refuse(says::no_copy, false,
                 {subject(t.what, t.name, tag), says::text(says::beside_file, false, {t.real, why})});
}

// Copies the files of tag, listed, beside them: each made as its partial
// copy with mode 0, given the file's bytes, time of change and mode, and
// synced; then each copy's own inode noted in the journal (one append), and
// only then each named as its copy.
void copy_beside(const std::vector<Target>& files, const char* tag) {
    std::vector<vakjournal::Entry> made;
    for (const Target& t : files) {
        const copies::Partial p = copies::make(t.fd, t.st, place_dir(vakjournal::dir_of(t.real), tag), t.real, g.run);
        if (p.fd >= 0) close(p.fd);
        if (p.unsynced)
            says::refuse(says::copy_unsynced, false,
                         {subject(t.what, t.name, tag), vakjournal::quoted(vakjournal::partial_of(t.real, g.run)),
                          std::strerror(errno)});
        if (!p.why.empty()) no_copy(t, tag, p.why);
        made.push_back(Entry::copy_made(t.real, p.id));
    }
    if (made.empty()) return;
    const std::string dir = vakjournal::dir_of(files.front().real);
    journaled_or_refused(dir, made, subject(files.front().what, files.front().name, tag), tag);
    for (const Target& t : files)
        if (!copies::name(place_dir(vakjournal::dir_of(t.real), tag), t.real, g.run))
            no_copy(t, tag, says::failure("rename"));
}

// The real path of name, a file that may not exist yet: its directory's real
// path and its own name.
std::string real_of(const std::string& name) {
    std::string full = name;
    if (!name.starts_with('/')) {
        char here[PATH_MAX];
        full = std::string(getcwd(here, sizeof here) ? here : ".") + "/" + name;
    }
    char real[PATH_MAX];
    const std::string dir = vakjournal::dir_of(full);
    if (!realpath(dir.c_str(), real)) return full;
    return std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + vakjournal::leaf(full);
}

// A file open on fd (or, at -1, held by the run's lock) that this run did
// not make, noted as one it created (listed first, known by its identity,
// vakfileid::Identity): a stop removes it from now on.
void adopt(const std::string& full, dev_t dev, ino_t ino, int fd, const std::string& subject_text,
           const char* tag) {
    if (!g.files.insert({dev, ino}).second) return;
    if (fd < 0) fd = locks::written(dev, ino).first;
    vakfileid::Identity id;
    if (fd < 0 || !vakfileid::read(fd, id)) {
        id = {};
        id.ino = ino;
    }
    journaled_or_refused(vakjournal::dir_of(full), {Entry::to_create(full), Entry::made(full, dev, id)}, subject_text,
                         tag);
}

// Locks a file the run created (st, open on fd) for the run, noted first
// where vakkeep_create did not make it.
void list_created(const struct stat& st, int fd, const std::string& path, const char* what, const char* tag) {
    if (!g.files.count({st.st_dev, st.st_ino})) {
        adopt(resolved_of(path), st.st_dev, st.st_ino, fd, subject(what, path, tag), tag);
    }
    lock_for_run(st, fd, path, what, tag, false);
}

// The file name of tag, open for reading and writing, or none where there
// is nothing to open: absent (a file the run creates is kept as it is
// created), no regular file, or kept already.
std::optional<Target> opened_to_keep(const std::string& name, const char* what, const char* tag) {
    Target t{name, what, {}, {}, -1};
    if (stat(name.c_str(), &t.st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        std::perror("stat");
        says::refuse(says::cannot_keep, false, {subject(what, name, tag)});
    }
    if (!S_ISREG(t.st.st_mode) || g.files.count({t.st.st_dev, t.st.st_ino})) return std::nullopt;
    char real[PATH_MAX];
    if (realpath(name.c_str(), real)) t.real = real;
    if (!t.real.empty()) t.fd = open(real, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (t.fd < 0 || vakfileid::fresh_stat(t.fd, t.st) != 0) {
        std::perror("open");
        says::refuse(says::cannot_open_to_keep, false, {subject(what, name, tag)});
    }
    return t;
}

// t is to be copied: neither this run's own (emptied as the creation of a
// gone run by the put-right under its lock, it is), nor kept already.
bool to_copy(const Target& t) { return g.files.insert({t.st.st_dev, t.st.st_ino}).second; }

// The file name of tag opened and locked for keeping, or none when there is
// nothing to copy: absent, no regular file, kept already, or created by the
// run (then locked for it as its creation).
std::optional<Target> locked(const std::string& name, const char* what, const char* tag) {
    auto t = opened_to_keep(name, what, tag);
    if (!t) return std::nullopt;
    if (g.created.count({t->st.st_dev, t->st.st_ino})) {
        list_created(t->st, t->fd, t->real, what, tag);
        close(t->fd);
        return std::nullopt;
    }
    lock_for_run(t->st, t->fd, name, what, tag, false);
    if (!to_copy(*t)) {
        close(t->fd);
        return std::nullopt;
    }
    return t;
}

// Every file of the run's outputs, open through its lock.
journal::Outputs outputs_held() {
    journal::Outputs outputs;
    for (const auto& [dev, ino] : g.files)
        if (const auto [fd, name] = locks::written(dev, ino); fd >= 0) outputs.emplace_back(fd, name);
    return outputs;
}

}  // namespace

void vakkeep_tag(const char* tag, const std::vector<std::pair<std::string, const char*>>& names,
                 bool data) {
    KEEP_REQUIRE(tag);
    std::lock_guard<std::mutex> lock(g.keeping);
    Tag& record = g.tags[tag];
    const bool first = !record.kept;
    if (!first && (record.data_kept || !data)) return;
    record.kept = true;
    arm();
    // Every file locked before any is copied: a second writer copies nothing.
    std::vector<Target> files;
    for (const auto& [name, what] : names) {
        const bool history = std::strcmp(what, "history") == 0;
        if (history ? first : data)
            if (auto t = locked(name, what, tag)) files.push_back(std::move(*t));
    }
    prelist(files, tag);
    // Each directory of new copies synced once, before the run writes.
    std::set<std::string> dirs;
    copy_beside(files, tag);
    for (const Target& t : files) {
        close(t.fd);
        dirs.insert(vakjournal::dir_of(t.real));
    }
    for (const std::string& dir : dirs)
        if (vakkeep_gated([&] { return vakfileid::sync_dir(place_dir(dir, tag)); }) != 0)
            says::refuse(says::copy_dir_unsynced, false,
                         {subject(files.front().what, files.front().name, tag), vakjournal::quoted(dir),
                          std::strerror(errno)});
    if (data) record.data_kept = true;
}

void vakkeep_begin() {
    std::lock_guard<std::mutex> lock(g.keeping);
    arm();
}

void vakkeep_tag_use(const char* tag, vakkeep_use use) {
    KEEP_REQUIRE(tag);
    std::lock_guard<std::mutex> lock(g.keeping);
    g.tags[tag].use = use;
}

void vakkeep_output(const char* tag) {
    KEEP_REQUIRE(tag);
    std::lock_guard<std::mutex> lock(g.keeping);
    g.tags[tag].written = true;
}

void vakkeep_opened(const char* tag, int fd, const std::string& name, const char* what) {
    KEEP_REQUIRE(tag && what);
    struct stat st;
    if (vakfileid::fresh_stat(fd, st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard<std::mutex> lock(g.keeping);
    if (!gates::armed() || !is_open(tag)) return;
    lock_for_run(st, fd, name, what, tag, !writes(tag));
}

void vakkeep_opening(const std::string& name, const char* tag, const char* what) {
    if (!tag) return;
    std::lock_guard<std::mutex> lock(g.keeping);
    if (gates::armed() && is_open(tag)) right_gone_runs(resolved_of(name), what, name, tag);
}

int vakkeep_create(int dir, const std::string& leaf, const std::string& name, int flags, const char* tag,
                   const char* what) {
    const int excl = flags | O_CREAT | O_EXCL | O_NOFOLLOW;
    std::unique_lock<std::mutex> lock(g.keeping);
    if (!gates::armed() || !tag || !is_open(tag)) {
        lock.unlock();
        return vaksys::openat_retried(dir, leaf, excl, 0664);
    }
    const std::string full = real_of(name), text = subject(what, name, tag), in = vakjournal::dir_of(full);
    right_gone_runs(full, what, name, tag);
    journaled_or_refused(in, {Entry::to_create(full)}, text, tag);
    const std::string made = vakjournal::leaf(vakjournal::new_file_of(full, g.run));
    const int fd = vakkeep_gated([&] { return vaksys::openat_retried(dir, made, excl, 0); });
    struct stat st;
    vakfileid::Identity id;
    if (fd < 0 || fstat(fd, &st) != 0 || !vakfileid::read(fd, id)) return -1;
    copies::progress(0);
    g.files.insert({st.st_dev, st.st_ino});
    journaled_or_refused(in, {Entry::made(full, st.st_dev, id)}, text, tag);
    // Where nothing the file system gives tells the file from a later one
    // on its inode (FUSE), it keeps its new-file name beside the user's
    // until the commit: both names of one inode make it the run's for a
    // next run. A link never replaces a name; where links are refused, it
    // is only renamed. Where a link is another inode (sshfs), no second
    // name shows the file the run's: it has its new-file name alone, the
    // user's name only free, until the commit's clean-up names it.
    const vakfsprobe::Answers fs = vakfsprobe::of_dir(dir);
    const bool untold = fs.probed ? fs.identity == vakfsprobe::Identity::none : !vakfileid::tells(id);
    const bool at_commit = untold && fs.probed && !fs.link_keeps_inode;
    bool by_link = false;
    const bool named = vakkeep_gated([&] {
        if (fchmod(fd, g.create_mode) != 0) return false;
        if (at_commit) {
            struct stat taken;
            if (fstatat(dir, leaf.c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
            errno = EEXIST;
            return false;
        }
        return (untold ? vakfileid::name_second(dir, made.c_str(), leaf.c_str(), &by_link)
                       : vakfileid::name_new(dir, made.c_str(), leaf.c_str(), &by_link)) == 0;
    });
    if (named) return by_link ? vakfileid::by_its_name(dir, leaf.c_str(), flags, fd) : fd;
    // The name appeared meanwhile (EEXIST), or the file cannot take it.
    const int e = errno;
    vakkeep_gated([&] { return unlinkat(dir, made.c_str(), 0); });
    g.files.erase({st.st_dev, st.st_ino});
    close(fd);
    errno = e;
    return -1;
}

void vakkeep_created(const char* tag, int fd, const std::string& path, const char* what) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard<std::mutex> lock(g.keeping);
    g.created.insert({st.st_dev, st.st_ino});
    if (gates::armed()) list_created(st, fd, path, what, tag);
}

void vakkeep_release() {
    std::lock_guard<std::mutex> lock(g.keeping);
    if (!gates::armed()) return;
    if (!gates::begin_release()) {
        // A stop was made: it ends the process.
        gates::disarm();
        gates::wait_for_the_end();
        return;
    }
    // The commit, once every output is on the disk: a failed sync or commit
    // fails the run, which puts every output back from its synced copy.
    if (const std::string failed = journal::end_well(outputs_held(), g.dirs, g.removal); !failed.empty()) {
        gates::give_up_release();
        vaksys::fatal(failed);
    }
    for (const auto& [dir, fd] : g.dirs) close(fd);
    g.dirs.clear();
    for (auto& [name, tag] : g.tags) tag.kept = tag.data_kept = false;
    g.files.clear();
    const int held = gates::end_release();
    gates::disarm();
    // A signal held during the good end ends the process now, also where
    // this thread blocks it.
    if (held > 0) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, held);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        core::end_by_signal(held);
    }
}

bool vakkeep_restore() {
    if (!gates::armed()) return false;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    gates::stop();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

vakkeep_gate::vakkeep_gate() { gates::enter(); }

vakkeep_gate::~vakkeep_gate() { gates::leave(); }

void vakkeep_on_copy_progress(void (*progress)(long long copied)) { copies::on_progress(progress); }

void vakkeep_on_removal(void (*step)(int removed)) { g.removal = step; }

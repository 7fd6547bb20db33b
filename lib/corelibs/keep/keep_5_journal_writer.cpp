#include "keep_5_journal_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keep_1_sys.h"
#include "keep_2_file_id.h"
#include "keep_2_says.h"
#include "keep_4_fs_probe.h"
#include "keep_4_journal_life.h"

namespace vakjournal {

namespace {

namespace says = vakkeep::says;

// The moves advance allows.
constexpr std::pair<Phase, Phase> kMoves[] = {
    {Phase::idle, Phase::keeping},      {Phase::keeping, Phase::failed},    {Phase::keeping, Phase::stopping},
    {Phase::failed, Phase::stopping},   {Phase::stopping, Phase::stopped},  {Phase::keeping, Phase::ending},
    {Phase::ending, Phase::keeping},    {Phase::ending, Phase::committed},  {Phase::committed, Phase::cleaned},
    {Phase::ending, Phase::cleaned},    {Phase::cleaned, Phase::idle},
};

// Where the run's journal stands: none open; open, its directory not
// synced since it was made; open. A failed write or sync is the run's phase
// failed.
enum class Journal { closed, fresh, open };

// The phase, and above its bits the signal held during the good end: one
// word, so that a signal is held only while the phase is one of the good
// end's.
constexpr int kPhaseBits = 8;
constexpr int kPhaseMask = (1 << kPhaseBits) - 1;

Phase phase_of(int word) { return static_cast<Phase>(word & kPhaseMask); }

struct State {
    std::atomic<int> phase{static_cast<int>(Phase::idle)};
    Journal journal = Journal::closed;
    int broken_errno = 0;  // the error that failed it
    int fd = -1;
    int dir_fd = -1;
    const char* failed_call = "open";
    std::string dir, run, path, committed_path, failed_path;
    std::vector<std::string> link_dirs;
    std::atomic<const Noted*> noted{nullptr};
};
State g;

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

// A write or sync failed: the run fails (where a stop has begun meanwhile,
// that stop ends it).
bool broke() {
    g.broken_errno = errno ? errno : EIO;
    advance(Phase::keeping, Phase::failed);
    return false;
}

// Each entry runs in the phases it is listed for: any other is a fault of
// the program, which aborts (a stop may begin while a call is inside a
// gate: it waits for it).
void expect(std::initializer_list<Phase> phases) {
    if (std::find(phases.begin(), phases.end(), phase()) == phases.end()) std::abort();
}

// The move from from to to, which nothing else can make meanwhile.
void move(Phase from, Phase to) {
    if (!advance(from, to)) std::abort();
}

void note(const Entry& e) { g.noted.store(new Noted{named(e, g.run), g.noted.load()}); }

// Every output on the disk, what the streams hold included: one fsync each,
// and the directory of each file the run created. Why not, or "".
std::string synced(const writer::Outputs& outputs, const std::map<std::string, int>& dirs) {
    if (std::fflush(nullptr) != 0) return says::text(says::streams_unwritten, false, {std::strerror(errno)});
    for (const auto& [fd, name] : outputs)
        if (fsync(fd) != 0) return says::text(says::output_unsynced, false, {quoted(*name), std::strerror(errno)});
    std::set<int> done;
    for (const Noted* n = g.noted.load(); n; n = n->next) {
        if (n->entry.kind != Entry::created) continue;
        const auto dir = dirs.find(n->entry.dir);
        if (dir != dirs.end() && done.insert(dir->second).second && vakfileid::sync_dir(dir->second) != 0)
            return says::text(says::output_unsynced, false, {quoted(n->entry.dir), std::strerror(errno)});
    }
    return {};
}

// The clean-up once committed: the copies removed, their directories
// synced, then the links and the journal. Cut short, the committed journal
// is left for the next run, said in one line.
void cleaned_up(void (*removed)(int)) {
    if (removed) removed(0);
    const Outcome o = play(g.noted.load(), g.committed_path, true, nullptr, removed);
    if (!o.failed()) return;
    if (o.what == Outcome::cannot_sync) {
        says::say(says::copies_dir_unsynced, {quoted(*o.path), std::strerror(o.err), quoted(g.committed_path)});
        return;
    }
    char said[2 * PATH_MAX + 256];
    describe(o, said, sizeof said);
    says::say(says::clean_up_cut_short, {said, quoted(g.committed_path)});
}

// Held as a live run's journal and written at its end: the journal's
// handle of its name, named by a link (vakfileid::by_its_name).
bool takes_the_journal(int fd) { return hold_as_live(fd) == vaklock::Got::taken && lseek(fd, 0, SEEK_END) >= 0; }

}  // namespace

Phase phase() { return phase_of(g.phase.load()); }

bool ending_well(Phase p) { return p == Phase::ending || p == Phase::committed || p == Phase::cleaned; }

bool advance(Phase from, Phase to) {
    if (std::find(std::begin(kMoves), std::end(kMoves), std::pair{from, to}) == std::end(kMoves)) std::abort();
    for (int word = g.phase.load();;) {
        if (phase_of(word) != from) return false;
        // A new run holds no signal yet.
        const int signal = from == Phase::idle ? 0 : word & ~kPhaseMask;
        if (g.phase.compare_exchange_weak(word, signal | static_cast<int>(to))) return true;
    }
}

bool hold(int sig) {
    for (int word = g.phase.load();;) {
        if (!ending_well(phase_of(word))) return false;
        if (word & ~kPhaseMask) return true;
        if (g.phase.compare_exchange_weak(word, word | sig << kPhaseBits)) return true;
    }
}

int held() { return g.phase.load() >> kPhaseBits; }

namespace writer {

bool open(const std::string& dir, const std::string& run, const Header& header) {
    expect({Phase::keeping, Phase::stopping});
    if (g.journal != Journal::closed) std::abort();
    g.failed_call = "open";
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    vakfsprobe::of_dir(dfd);
    const std::string journal = journal_of(dir, run), name = leaf(journal), making = making_name(run);
    const auto fail = [&](const char* call, int fd, bool remove) {
        const int e = errno;
        g.failed_call = call;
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
    const int fd = vaksys::openat_retried(dfd, making, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return fail("open", -1, false);
    const vaklock::Got got = hold_as_live(fd);
    if (got == vaklock::Got::held) {
        // Taken by a run clearing it as left by a dead run: another number.
        errno = EEXIST;
        return fail("lock", fd, false);
    }
    // A lock that fails tells nothing: the run's identity in the header does.
    Header headed = header;
    if (headed.run == vakrunid::RunId{}) headed.run = vakrunid::self();
    if (!write_all(fd, header_line(headed))) return fail("write", fd, true);
    bool by_link = false;
    if (vakfileid::name_new(dfd, making.c_str(), name.c_str(), &by_link) != 0) {
        // Gone (cleared before this run locked it), or the name taken
        // meanwhile: another number.
        const bool gone = errno == ENOENT;
        if (gone || errno == EEXIST) errno = EEXIST;
        return fail("rename", fd, !gone);
    }
    g.fd = by_link ? vakfileid::by_its_name(dfd, name.c_str(), O_RDWR, fd, takes_the_journal) : fd;
    g.dir_fd = dfd;
    g.dir = dir;
    g.run = run;
    g.path = journal;
    g.committed_path = committed_of(journal);
    g.journal = Journal::fresh;
    return true;
}

bool is_open() { return g.journal != Journal::closed; }

bool add(const std::vector<Entry>& entries, const std::vector<std::pair<std::string, int>>& places) {
    expect({Phase::keeping, Phase::failed, Phase::stopping});
    // A write or sync that failed is never tried again: the run fails.
    if (phase() == Phase::failed) {
        errno = g.broken_errno;
        return false;
    }
    if (g.journal == Journal::closed) std::abort();
    struct stat mine;
    if (fstat(g.dir_fd, &mine) != 0) return false;
    std::vector<std::pair<std::string, int>> linked;
    std::string text;
    const std::string name = link_name(g.run);
    for (const auto& place : places) {
        struct stat here;
        if (fstat(place.second, &here) != 0) return false;
        const bool known = (here.st_dev == mine.st_dev && here.st_ino == mine.st_ino) ||
                           std::find(g.link_dirs.begin(), g.link_dirs.end(), place.first) != g.link_dirs.end() ||
                           std::find(linked.begin(), linked.end(), place) != linked.end();
        if (known) continue;
        linked.push_back(place);
        text += line_of(Entry::linked(joined(place.first, name)), g.dir);
    }
    for (const Entry& e : entries) text += line_of(e, g.dir);
    g.failed_path = g.path;
    if (!write_all(g.fd, text) || fdatasync(g.fd) != 0) return broke();
    if (g.journal == Journal::fresh) {
        g.failed_path = g.dir;
        if (vakfileid::sync_dir(g.dir_fd) != 0) return broke();
        g.journal = Journal::open;
    }
    for (const Entry& e : entries) note(e);
    for (const auto& [dir, dir_fd] : linked) {
        // Noted before it is made, a stop at any moment removes it; read by
        // all, it leads another user reading a file here to the journal.
        note(Entry::linked(joined(dir, name)));
        const int fd = vaksys::openat_retried(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd < 0) {
            // A place that takes no new file (the caller refuses it), or a
            // name not this run's.
            const int e = errno;
            const Noted* link = g.noted.load();
            g.noted.store(link->next);
            delete link;
            errno = e;
            return false;
        }
        g.link_dirs.push_back(dir);
        g.failed_path = joined(dir, name);
        // Whatever the umask; where modes cannot be set, as the umask made it.
        fchmod(fd, 0644);
        bool ok = write_all(fd, g.path + "\n") && fsync(fd) == 0;
        if (ok) {
            g.failed_path = dir;
            ok = vakfileid::sync_dir(dir_fd) == 0;
        }
        const int e = errno;
        close(fd);
        errno = e;
        if (!ok) return broke();
    }
    return true;
}

bool broken() { return phase() == Phase::failed; }

const std::string& failed_path() { return g.failed_path; }

const char* failed_call() { return g.failed_call; }

const Noted* noted() { return g.noted.load(); }

const std::string& path() {
    const Phase p = phase();
    return p == Phase::committed || p == Phase::cleaned ? g.committed_path : g.path;
}

std::string end_well(const Outputs& outputs, const std::map<std::string, int>& dirs, void (*removed)(int)) {
    expect({Phase::ending});
    if (std::string why = synced(outputs, dirs); !why.empty()) return why;
    if (!is_open()) {
        move(Phase::ending, Phase::cleaned);
        return {};
    }
    // The commit point.
    if (renameat(g.dir_fd, leaf(g.path).c_str(), g.dir_fd, leaf(g.committed_path).c_str()) != 0)
        return says::text(says::uncommitted, false, {quoted(g.committed_path), std::strerror(errno)});
    move(Phase::ending, Phase::committed);
    // Renamed but not synced: forward, never back (every output is on the
    // disk); the copies stay for whichever name the journal keeps.
    if (vakfileid::sync_dir(g.dir_fd) != 0)
        says::say(says::commit_dir_unsynced, {quoted(g.dir), std::strerror(errno), quoted(g.committed_path)});
    else
        cleaned_up(removed);
    close_all();
    move(Phase::committed, Phase::cleaned);
    return {};
}

void close_all() {
    if (g.fd >= 0) close(g.fd);
    if (g.dir_fd >= 0) close(g.dir_fd);
    g.fd = g.dir_fd = -1;
    g.journal = Journal::closed;
    g.broken_errno = 0;
    g.dir.clear();
    g.run.clear();
    g.path.clear();
    g.committed_path.clear();
    g.failed_path.clear();
    g.link_dirs.clear();
    for (const Noted* n = g.noted.exchange(nullptr); n;) delete std::exchange(n, n->next);
}

}  // namespace writer

}  // namespace vakjournal

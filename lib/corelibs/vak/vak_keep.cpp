#include "vak_keep.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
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
#include "vak_backend.h"
#include "vak_datapath.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace {

constexpr const char kPartial[] = ".partial-copy.";
constexpr const char kBeforeRun[] = ".before-run.";

// One file of an output. A file the run created is removed by a stop while
// it is still that file (dev, ino). An existing file has a copy (dev, ino),
// written under `partial` and named `copy` once complete: a stop puts a
// complete copy back (by rename beside the file, by writing its bytes into
// the file through fd when it lies away) and removes one that is not.
struct Kept {
    enum State { created, partial_copy, complete, dropped };
    std::string path;
    std::string partial, copy;
    std::string lost;  // said when a complete copy cannot be put back
    dev_t dev = 0;
    ino_t ino = 0;
    int fd = -1;       // the file, open for reading and writing
    int copy_fd = -1;  // a copy that lies away from the file
    std::atomic<int> state{created};
    Kept* next = nullptr;
};

// The list is read by a stop (signal handlers included) without a lock;
// whoever takes it (a stop, or the run's good end) owns it.
std::atomic<Kept*> g_kept{nullptr};

// Where the run stands: a stop or the good end begins once.
enum Ending { running, stopping, stopped, released };
std::atomic<int> g_ending{running};

std::mutex g_keeping;
// Tags kept, true once their data files are.
std::map<std::string, bool> g_tags;
// Files kept by this run (device, inode).
std::set<std::pair<dev_t, ino_t>> g_files;
// The lock of each file kept by this process, held to its end (a file kept
// again by a later run of the process is its own already).
std::map<std::pair<dev_t, ino_t>, int> g_locks;
// Update tags the run writes.
std::set<std::string> g_outputs;
bool g_armed = false;
pid_t g_owner = 0;

struct sigaction g_before[NSIG];
bool g_caught[NSIG];

void (*g_progress)(long long) = nullptr;

// The records a stop took: kept reachable to the end of the process (a
// signal handler frees nothing).
std::atomic<Kept*> g_put_back{nullptr};

// A buffer for putting copies back by their bytes (one stop at a time).
char g_bytes[std::size_t{1} << 20];

void unlink_if(const std::string& name, dev_t dev, ino_t ino) {
    struct stat st;
    if (!name.empty() && lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev &&
        st.st_ino == ino)
        unlink(name.c_str());
}

void say(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Copies in from offset from to its end into out from offset to, piece by
// piece through buf; to ends past the last byte written. False with errno
// set on a failure. Async-signal-safe without progress.
bool copy_pieces(int in, off_t from, int out, off_t& to, char* buf, std::size_t size, void (*progress)(long long)) {
    for (;;) {
        const ssize_t n = pread(in, buf, size, from);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = pwrite(out, buf + done, static_cast<std::size_t>(n - done), to + done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                return false;
            }
            done += w;
        }
        from += n;
        to += n;
        if (progress) progress(static_cast<long long>(to));
    }
}

// The bytes of a copy written over the file, which is cut to their length
// and synced. Async-signal-safe.
bool write_back(const Kept& k) {
    off_t end = 0;
    return copy_pieces(k.copy_fd, 0, k.fd, end, g_bytes, sizeof g_bytes, nullptr) && ftruncate(k.fd, end) == 0 &&
           fsync(k.fd) == 0;
}

// Async-signal-safe.
void put_back(Kept* list) {
    g_put_back.store(list);
    for (Kept* k = list; k; k = k->next) {
        switch (k->state.load()) {
            case Kept::created: unlink_if(k->path, k->dev, k->ino); break;
            case Kept::partial_copy:
                unlink_if(k->partial, k->dev, k->ino);
                unlink_if(k->copy, k->dev, k->ino);
                break;
            case Kept::complete:
                if (k->copy_fd < 0 ? rename(k->copy.c_str(), k->path.c_str()) == 0 : write_back(*k)) {
                    if (k->copy_fd >= 0) unlink(k->copy.c_str());
                } else {
                    say(k->lost);
                }
                break;
            default: break;
        }
    }
}

void wait_for_the_stop() {
    while (g_ending.load() == stopping) {
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

// Every kept file put back, by this thread unless another one does it: then
// once that one has.
void put_back_once() {
    int idle = running;
    if (g_ending.compare_exchange_strong(idle, stopping)) {
        put_back(g_kept.exchange(nullptr));
        g_ending.store(stopped);
    } else {
        wait_for_the_stop();
    }
}

// The process ends by sig as it would have without the keeping, after the
// signal cleanups that end skips.
void end_by(int sig) {
    core::run_signal_cleanups();
    sigaction(sig, &g_before[sig], nullptr);
    raise(sig);
}

// Every caught signal is blocked while this runs; a fault inside it ends the
// process by the fault's default action.
void on_signal(int sig) {
    const int saved = errno;
    // Where another thread puts back, this signal ends the process once it
    // has (unless that thread's exit comes first).
    if (getpid() == g_owner) put_back_once();
    end_by(sig);
    errno = saved;
}

// Signals whose default action ends the process and that can be caught.
bool ends_process(int sig) {
    switch (sig) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGCONT:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGURG:
        case SIGWINCH: return false;
        default: return sig < 32 || (sig >= SIGRTMIN && sig <= SIGRTMAX);
    }
}

// Once per run, as its keeping begins.
void arm() {
    if (g_armed) return;
    g_armed = true;
    g_owner = getpid();
    g_ending.store(running);
    static std::once_flag once;
    std::call_once(once, [] {
        core::add_failure_cleanup(vakkeep_restore);
        std::atexit(vakkeep_release);
    });
    struct sigaction act {};
    act.sa_handler = on_signal;
    act.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        g_caught[s] = false;
        if (!ends_process(s) || sigaction(s, nullptr, &g_before[s]) != 0) continue;
        // A signal ignored or handled when the run began is left so.
        g_caught[s] = !(g_before[s].sa_flags & SA_SIGINFO) && g_before[s].sa_handler == SIG_DFL;
        if (g_caught[s]) sigaddset(&act.sa_mask, s);
    }
    for (int s = 1; s < NSIG; ++s)
        if (g_caught[s]) sigaction(s, &act, nullptr);
}

void disarm() {
    for (int s = 1; s < NSIG; ++s)
        if (g_caught[s]) sigaction(s, &g_before[s], nullptr);
    g_armed = false;
}

Kept* listed(Kept* k) {
    k->next = g_kept.load();
    g_kept.store(k);
    return k;
}

[[noreturn]] void written_by_another(const std::string& name, const char* what, const char* tag) {
    vakerr("%s \"%s\" of tag %s: another run is writing it; nothing was written\n", what, name.c_str(), tag);
}

// Takes the write lock of the file st, open on fd, for this process unless
// it has it: a file another process keeps is refused. A file system without
// locks takes none.
void take_lock(const struct stat& st, int fd, const std::string& name, const char* what, const char* tag) {
    if (g_locks.count({st.st_dev, st.st_ino})) return;
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(held, F_OFD_SETLK, &whole) != 0 && (errno == EAGAIN || errno == EACCES)) {
        close(held);
        written_by_another(name, what, tag);
    }
    g_locks[{st.st_dev, st.st_ino}] = held;
}

// Copies the bytes of in to out; false with errno set on a failure.
bool copy_bytes(int in, int out) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    off64_t from = 0, to = 0;
    for (;;) {
        const ssize_t n = copy_file_range(in, &from, out, &to, kPiece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // File systems without it: through a buffer, from where it stopped.
            std::vector<char> buf(kPiece);
            off_t end = to;
            return copy_pieces(in, from, out, end, buf.data(), buf.size(), g_progress);
        }
        if (n <= 0) return n == 0;
        if (g_progress) g_progress(static_cast<long long>(to));
    }
}

// Why a place could not take a copy.
struct Failure {
    const char* call = nullptr;
    int error = 0;
};

bool failed(Failure& why, const char* call) {
    why = {call, errno};
    return false;
}

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file system that cannot sync a directory keeps its entries as it does.
void sync_dir(int dir) { fsync(dir); }

// Gives the complete partial copy its name, never taking another file's.
bool name_copy(int dir, const std::string& partial, const std::string& copy) {
    const std::string from = partial.substr(partial.rfind('/') + 1), to = copy.substr(copy.rfind('/') + 1);
    if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
    unlinkat(dir, from.c_str(), 0);
    return true;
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

// Copies t into a new file at prefix + kPartial + a number, syncs it and
// names it prefix + kBeforeRun + that number; the copy is listed from its
// creation. away: the copy lies away from the file and is put back by its
// bytes.
bool copy_to(const Target& t, const std::string& prefix, bool away, const char* tag, Failure& why) {
    const std::string what = std::string(t.what) + " copy";
    for (int tries = 0; tries < 10; ++tries) {
        const vakbe::NewFile f = vakbe::create_new_file(prefix + kPartial, "", tag, what.c_str());
        if (f.fd < 0) return failed(why, "open");
        const std::string number = f.name.substr(prefix.size() + sizeof kPartial - 1);
        char real[PATH_MAX];
        struct stat st;
        if (!realpath(f.name.c_str(), real) || fstat(f.fd, &st) != 0) {
            failed(why, "realpath");
            unlink(f.name.c_str());
            close(f.fd);
            return false;
        }
        auto* k = new Kept;
        k->path = t.real;
        k->partial = real;
        k->copy = k->partial.substr(0, k->partial.size() - number.size() - (sizeof kPartial - 1)) + kBeforeRun + number;
        k->lost = " " + t.real + " could not be put back: its copy is " + k->copy + "\n";
        k->dev = st.st_dev;
        k->ino = st.st_ino;
        k->fd = t.fd;
        k->copy_fd = away ? f.fd : -1;
        k->state.store(Kept::partial_copy);
        listed(k);
        const int dir = open(dir_of(k->partial).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool named = false;
        // Whole or absent: complete and synced before it takes its name.
        if (dir < 0) {
            failed(why, "open directory");
        } else if (!copy_bytes(t.fd, f.fd)) {
            failed(why, "copy");
        } else if (fchmod(f.fd, t.st.st_mode & 07777) != 0) {
            failed(why, "fchmod");
        } else if (fsync(f.fd) != 0) {
            failed(why, "fsync");
        } else {
            sync_dir(dir);
            named = name_copy(dir, k->partial, k->copy);
            if (!named) failed(why, "rename");
        }
        if (named) {
            sync_dir(dir);
            k->state.store(Kept::complete);
        } else {
            k->fd = k->copy_fd = -1;
            k->state.store(Kept::dropped);
            unlink_if(k->partial, k->dev, k->ino);
        }
        if (dir >= 0) close(dir);
        if (!away || !named) close(f.fd);
        if (named) return true;
        // A name taken since the number was drawn: another number.
        if (why.error != EEXIST) return false;
    }
    return false;
}

// The place in the data path for a copy of the file real: the first
// directory of the data path, as new data are placed.
std::optional<std::string> data_path_prefix(const std::string& real, const char* tag) {
    std::string path;
    datapath(path);
    const std::string first = vakdp::split(path, ';').front();
    if (first.empty() || first == "stdout") return std::nullopt;
    const std::string prefix = expand_name(first);
    if (vakdp::in_default_dir(prefix))
        if (auto user = vakdp::user_name()) vakdp::check_private_dir(vakdp::default_dir(*user), tag);
    return prefix + vak_tail(real);
}

void keep_copy(const Target& t, const char* tag) {
    Failure beside, away;
    if (copy_to(t, t.real, false, tag, beside)) return;
    const auto prefix = data_path_prefix(t.real, tag);
    if (prefix && copy_to(t, *prefix, true, tag, away)) return;
    for (const Failure& f : {beside, away}) {
        if (!f.call) continue;
        errno = f.error;
        vak_syserr(f.call);
    }
    vakerr("%s \"%s\" of tag %s: no copy of it can be kept beside it or in the data path, so a stop of "
           "the run could not put it back; nothing was written\n",
           t.what, t.name.c_str(), tag);
}

// Lists a file the run created (st, open on fd) to be removed by a stop, and
// locks it for the run.
void list_created(const struct stat& st, int fd, const std::string& path, const char* what, const char* tag) {
    if (!g_files.insert({st.st_dev, st.st_ino}).second) return;
    take_lock(st, fd, path, what, tag);
    auto* k = new Kept;
    char real[PATH_MAX];
    k->path = realpath(path.c_str(), real) ? real : path;
    k->dev = st.st_dev;
    k->ino = st.st_ino;
    listed(k);
}

// The file name of tag opened and locked for keeping, or none when there is
// nothing to copy: absent (a file the run creates is kept as it is created),
// no regular file, kept already, or created by the run.
std::optional<Target> locked(const std::string& name, const char* what, const char* tag) {
    Target t{name, what, {}, {}, -1};
    if (stat(name.c_str(), &t.st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        vak_syserr("stat");
        vakerr("%s \"%s\" of tag %s cannot be kept\n", what, name.c_str(), tag);
    }
    if (!S_ISREG(t.st.st_mode) || g_files.count({t.st.st_dev, t.st.st_ino})) return std::nullopt;
    char real[PATH_MAX];
    if (realpath(name.c_str(), real)) t.real = real;
    if (!t.real.empty()) t.fd = open(real, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (t.fd < 0 || fstat(t.fd, &st) != 0) {
        vak_syserr("open");
        vakerr("%s \"%s\" of tag %s cannot be opened to be kept\n", what, name.c_str(), tag);
    }
    if (vakstr_created(t.real)) {
        list_created(st, t.fd, t.real, what, tag);
        close(t.fd);
        return std::nullopt;
    }
    take_lock(st, t.fd, name, what, tag);
    g_files.insert({st.st_dev, st.st_ino});
    return t;
}

}  // namespace

void vakkeep_tag(const char* tag, bool data) {
    VAK_REQUIRE(tag);
    streaminf* info = tag_info(tag, TAG_INQUIRE);
    if (!info || info->entrytype == STREAMIN) return;
    std::lock_guard<std::mutex> lock(g_keeping);
    const auto [kept, first] = g_tags.try_emplace(tag, false);
    if (!first && (kept->second || !data)) return;
    arm();
    // Every file locked before any is copied: a second writer copies nothing.
    std::vector<Target> files;
    for (const auto& [name, what] : vakstr_file_names(info)) {
        const bool history = std::strcmp(what, "history") == 0;
        if (history ? first : data)
            if (auto t = locked(name, what, tag)) files.push_back(std::move(*t));
    }
    for (const Target& t : files) keep_copy(t, tag);
    if (data) kept->second = true;
}

void vakkeep_begin() {
    std::lock_guard<std::mutex> lock(g_keeping);
    arm();
}

void vakkeep_output(const char* tag) {
    VAK_REQUIRE(tag);
    std::lock_guard<std::mutex> lock(g_keeping);
    g_outputs.insert(tag);
}

void vakkeep_opened(const char* tag, int fd, const std::string& name, const char* what) {
    VAK_REQUIRE(tag && what);
    const streaminf* info = tag_info(tag, TAG_INQUIRE);
    struct stat st;
    if (!info || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard<std::mutex> lock(g_keeping);
    const bool writes =
        info->entrytype == STREAMOUT || (info->entrytype == STREAMINOUT && g_outputs.count(tag));
    if (g_armed && writes) take_lock(st, fd, name, what, tag);
}

void vakkeep_created(const char* tag, int fd, const std::string& path, const char* what) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::lock_guard<std::mutex> lock(g_keeping);
    if (g_armed) list_created(st, fd, path, what, tag);
}

void vakkeep_release() {
    std::lock_guard<std::mutex> lock(g_keeping);
    if (!g_armed) return;
    disarm();
    int idle = running;
    if (!g_ending.compare_exchange_strong(idle, released)) {
        // A stop was made: it ends the process.
        wait_for_the_stop();
        return;
    }
    for (Kept* k = g_kept.exchange(nullptr); k;) {
        if (k->state.load() == Kept::complete) unlink(k->copy.c_str());
        if (k->state.load() == Kept::partial_copy) unlink_if(k->partial, k->dev, k->ino);
        for (int fd : {k->fd, k->copy_fd})
            if (fd >= 0) close(fd);
        Kept* next = k->next;
        delete k;
        k = next;
    }
    g_tags.clear();
    g_files.clear();
}

void vakkeep_restore() {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    put_back_once();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void vakkeep_on_copy_progress(void (*progress)(long long copied)) { g_progress = progress; }

#include "vak_keep.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "vak_backend.h"
#include "vak_datapath.h"
#include "vak_leftover.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace {

constexpr const char kPartial[] = ".partial-copy.";
constexpr const char kBeforeRun[] = ".before-run.";
constexpr const char kNote[] = ".path";
constexpr const char kFinished[] = ".finished";

// A name the run makes for itself, with the identity (dev, ino) of the file
// it made there once known. A file made under a listed name before its
// identity is known has mode 0 until then, so a stop tells it apart.
struct Owned {
    std::string name;
    std::atomic<dev_t> dev{0};
    std::atomic<ino_t> ino{0};

    void made(const struct stat& st) {
        dev.store(st.st_dev);
        ino.store(st.st_ino);
    }
};

// One file of an output. A file the run created is removed by a stop while
// it is still that file (dev, ino). An existing file has a copy, written
// under partial and named copy once complete; a copy away from its file has
// a note holding the file's path. A stop puts a complete copy back (by
// rename beside the file, by writing its bytes into the file through fd when
// it lies away) and removes one that is not.
struct Kept {
    enum State { created, partial_copy, complete, dropped };
    std::string path;
    Owned partial, note;  // the copy is the partial under its final name
    std::string copy;
    Owned marker;      // beside a created file, removed with it
    std::string dir;   // the directory of the copy or marker
    std::string lost;  // said when a complete copy cannot be put back
    dev_t dev = 0;     // a created file
    ino_t ino = 0;
    int fd = -1;       // the file, open for reading and writing
    int copy_fd = -1;  // a copy that lies away from the file
    std::atomic<int> state{created};
    Kept* next = nullptr;
};

// The list is read by a stop (signal handlers included) without a lock;
// whoever takes it (a stop, or the run's good end) owns it.
std::atomic<Kept*> g_kept{nullptr};

// Where the run stands: a stop or the good end begins once. While the good
// end removes the copies, a signal is held and ends the process after.
enum Ending { running, stopping, stopped, releasing, released };
std::atomic<int> g_ending{running};
std::atomic<int> g_held{0};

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
// The run's number, shared by the names of its copies, and the number of
// its copies away from their files.
std::string g_run;
int g_away = 0;
// Directories holding the run's copies, open.
std::map<std::string, int> g_dirs;
// The private directory the run made for copies, if any (read by a stop).
char g_private[PATH_MAX];
std::atomic<bool> g_has_private{false};

struct sigaction g_before[NSIG];
bool g_caught[NSIG];

void (*g_progress)(long long) = nullptr;
void (*g_removal)(int) = nullptr;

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

// Removes the file the run made under o, also when its identity is not
// known yet. Async-signal-safe.
void remove_owned(const Owned& o) {
    if (const ino_t ino = o.ino.load()) return unlink_if(o.name, o.dev.load(), ino);
    struct stat st;
    if (!o.name.empty() && lstat(o.name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 07777) == 0)
        unlink(o.name.c_str());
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

// The private directory goes once empty. Async-signal-safe.
void remove_private() {
    if (g_has_private.exchange(false)) rmdir(g_private);
}

// Async-signal-safe.
void put_back(Kept* list) {
    g_put_back.store(list);
    for (Kept* k = list; k; k = k->next) {
        switch (k->state.load()) {
            case Kept::created:
                unlink_if(k->path, k->dev, k->ino);
                remove_owned(k->marker);
                break;
            case Kept::partial_copy:
                remove_owned(k->partial);
                if (const ino_t ino = k->partial.ino.load()) unlink_if(k->copy, k->partial.dev.load(), ino);
                remove_owned(k->note);
                break;
            case Kept::complete:
                if (k->copy_fd < 0 ? rename(k->copy.c_str(), k->path.c_str()) == 0 : write_back(*k)) {
                    if (k->copy_fd >= 0) {
                        unlink(k->copy.c_str());
                        remove_owned(k->note);
                    }
                } else {
                    say(k->lost);
                }
                break;
            default: break;
        }
    }
    remove_private();
}

// Waits while another thread stops the run or ends it well.
void wait_for_the_end() {
    for (int e = g_ending.load(); e == stopping || e == releasing; e = g_ending.load()) {
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
}

// Every kept file put back, by this thread unless another one does it or
// the good end has begun: then once that one is done.
void put_back_once() {
    int idle = running;
    if (g_ending.compare_exchange_strong(idle, stopping)) {
        put_back(g_kept.exchange(nullptr));
        g_ending.store(stopped);
    } else {
        wait_for_the_end();
    }
}

// The process ends by sig as it would have without the keeping, after the
// signal cleanups that end skips.
void end_by(int sig) {
    core::run_signal_cleanups();
    sigaction(sig, &g_before[sig], nullptr);
    raise(sig);
}

// Every caught signal is blocked while this runs. During the good end a
// signal is held (any thread may take it); a fault of the code ends the
// process by its default action.
void on_signal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    if (getpid() == g_owner) {
        const bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
                            sig == SIGSYS) &&
                           info->si_code > 0;
        int held = 0;
        // Held unless the good end is over (it closes g_held with -1).
        if (!fault && g_ending.load() == releasing && (g_held.compare_exchange_strong(held, sig) || held != -1)) {
            errno = saved;
            return;
        }
        // Where another thread puts back, this signal ends the process once
        // it has (unless that thread's exit comes first).
        put_back_once();
    }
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

// The end of the run's process by _exit (guarded_exit, a test's child) is a
// good end too, unless a stop was made (which ends it already).
void release_at_exit() {
    if (getpid() == g_owner && g_ending.load() == running) vakkeep_release();
}

// Once per run, as its keeping begins.
void arm() {
    if (g_armed) return;
    g_armed = true;
    g_owner = getpid();
    g_ending.store(running);
    g_held.store(0);
    std::random_device seed;
    g_run = std::to_string(std::uniform_int_distribution<int>(1, std::numeric_limits<int>::max())(seed));
    g_away = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        core::add_failure_cleanup(vakkeep_restore);
        std::atexit(vakkeep_release);
        core::add_exit_cleanup(release_at_exit);
    });
    struct sigaction act {};
    act.sa_sigaction = on_signal;
    act.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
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

// Now that the run holds the lock of the file name, what a run that is gone
// left for it refuses the run before anything of the file is read or
// written, unless each such run recorded its good end: its clean-up is then
// finished.
void check_left(const std::string& name, const char* what, const char* tag) {
    char real[PATH_MAX];
    if (!realpath(name.c_str(), real)) return;
    const vakleft::Found found = vakleft::find(real, vakleft::places_away(), g_run);
    if (const std::string text = vakleft::unfinished(found); !text.empty())
        vakerr("%s \"%s\" of tag %s: %s\n", what, name.c_str(), tag, text.c_str());
    for (const auto& left : found.left) {
        vakleft::finish(found, left.first);
        std::fprintf(stderr,
                     "%s \"%s\" of tag %s: run %s had finished and was stopped in its clean-up: what it left for "
                     "this file is removed\n",
                     what, name.c_str(), tag, left.first.c_str());
    }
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
    check_left(name, what, tag);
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

std::string dir_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Why a place could not take a copy: "open: Permission denied".
std::string failure(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// The directory dir, open for the run's copies.
int place_dir(const std::string& dir, const char* tag) {
    if (const auto it = g_dirs.find(dir); it != g_dirs.end()) return it->second;
    const int fd = vakbe::open_directory(dir, tag, "copy directory");
    if (fd >= 0) g_dirs[dir] = fd;
    return fd;
}

// A file made under the listed name o in dir, mode 0 until its identity is
// noted; -1 with errno set.
int make_owned(int dir, Owned& o) {
    const int fd = vakbe::openat_retried(dir, leaf(o.name), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0);
    if (fd < 0) return -1;
    if (g_progress) g_progress(0);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int e = errno;
        close(fd);
        remove_owned(o);
        errno = e;
        return -1;
    }
    o.made(st);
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

// The note of a copy away from its file: the file's path, whole and synced.
bool write_note(int dir, Owned& note, const std::string& path, std::string& why) {
    const int fd = make_owned(dir, note);
    if (fd < 0) return why = failure("open"), false;
    const std::string text = path + "\n";
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (!ok) why = failure("write");
    if (ok && (fchmod(fd, 0664) != 0 || fsync(fd) != 0)) ok = (why = failure("fsync"), false);
    close(fd);
    return ok;
}

// Copies t to base + kPartial + the run's number (+ "." + K away from the
// file), syncs it and names it base + kBeforeRun + the same; away, a note
// named like the copy + kNote holds the file's path first. Every name is
// listed before its file exists. The directory of the copy is synced by the
// caller. False with why set when the place cannot take it.
bool copy_to(const Target& t, const std::string& base, bool away, const char* tag, std::string& why) {
    const std::string dir_name = dir_of(base);
    const int dir = place_dir(dir_name, tag);
    if (dir < 0) return why = failure("open"), false;
    for (int tries = 0; tries < 10; ++tries) {
        const std::string number = away ? g_run + "." + std::to_string(++g_away) : g_run;
        auto* k = new Kept;
        k->path = t.real;
        k->partial.name = base + kPartial + number;
        k->copy = base + kBeforeRun + number;
        if (away) k->note.name = k->copy + kNote;
        k->dir = dir_name;
        k->lost = " " + t.real + " could not be put back: its copy is " + k->copy + "\n";
        k->fd = t.fd;
        k->state.store(Kept::partial_copy);
        listed(k);
        int copy = -1;
        bool named = false;
        // Whole or absent: complete and synced before it takes its name.
        if (away && !write_note(dir, k->note, t.real, why)) {
        } else if ((copy = make_owned(dir, k->partial)) < 0) {
            why = failure("open");
        } else if (!copy_bytes(t.fd, copy)) {
            why = failure("copy");
        } else if (fchmod(copy, t.st.st_mode & 07777) != 0) {
            why = failure("fchmod");
        } else if (fsync(copy) != 0) {
            why = failure("fsync");
        } else if (renameat2(dir, leaf(k->partial.name).c_str(), dir, leaf(k->copy).c_str(), RENAME_NOREPLACE) != 0) {
            why = failure("rename");
        } else {
            named = true;
        }
        const bool taken = errno == EEXIST;
        if (named) {
            k->copy_fd = away ? copy : -1;
            k->state.store(Kept::complete);
            if (!away) close(copy);
            return true;
        }
        k->fd = -1;
        k->state.store(Kept::dropped);
        remove_owned(k->partial);
        remove_owned(k->note);
        if (copy >= 0) close(copy);
        // A name taken (left by another run): away, another number.
        if (!away || !taken) return false;
    }
    return false;
}

// A place away from the file: what the refusal calls it, and the beginning
// of a copy's names there (a directory and '/', or a data path's prefix).
struct Place {
    std::string label;
    std::string prefix;
    std::string why;  // set when the place was not usable at all
};

// The run's own directory under TMPDIR (else /tmp), made when first needed.
Place private_place() {
    const char* env = std::getenv("TMPDIR");
    const std::string tmp = env && *env ? env : "/tmp";
    Place p{"temporary directory \"" + tmp + "\"", {}, {}};
    if (!g_has_private.load()) {
        std::string name = tmp + (tmp.back() == '/' ? "" : "/") + "before-run." + g_run + ".XXXXXX";
        if (name.size() >= sizeof g_private) {
            errno = ENAMETOOLONG;
            p.why = failure("mkdtemp");
            return p;
        }
        if (!mkdtemp(name.data())) {
            p.why = failure("mkdtemp");
            return p;
        }
        std::memcpy(g_private, name.c_str(), name.size() + 1);
        g_has_private.store(true);
    }
    p.prefix = std::string(g_private) + "/";
    return p;
}

// The places away from the file, in order: the first directory of the data
// path (as new data are placed), the per-user data directory, the run's
// private temporary directory.
std::vector<Place> places_away(const char* tag) {
    std::vector<Place> places;
    std::string path;
    datapath(path);
    const std::string first = vakdp::split(path, ';').front();
    if (!first.empty() && first != "stdout") {
        const std::string prefix = expand_name(first);
        if (vakdp::in_default_dir(prefix))
            if (auto user = vakdp::user_name()) vakdp::check_private_dir(vakdp::default_dir(*user), tag);
        places.push_back({"data path \"" + prefix + "\"", prefix, {}});
    }
    if (auto user = vakdp::user_name()) {
        const std::string dir = vakdp::default_dir(*user);
        Place p{"per-user directory \"" + dir + "\"", dir, {}};
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0)
            p.why = failure("lstat");
        else if (!vakdp::private_or_missing(dir))
            p.why = "not a directory of your own, not writable by others";
        places.push_back(p);
    }
    places.push_back({});  // the private directory, made only when reached
    return places;
}

// Keeps a copy of t in the first place that takes it; its directory is
// added to synced.
void keep_copy(const Target& t, const char* tag, std::set<std::string>& synced) {
    std::string why;
    if (copy_to(t, t.real, false, tag, why)) {
        synced.insert(dir_of(t.real));
        return;
    }
    std::string tried = "beside \"" + t.real + "\": " + why;
    for (Place p : places_away(tag)) {
        if (p.label.empty()) p = private_place();
        if (p.why.empty()) {
            const std::string base = p.prefix + vak_tail(t.real);
            if (copy_to(t, base, true, tag, p.why)) {
                synced.insert(dir_of(base));
                return;
            }
        }
        tried += "; " + p.label + ": " + p.why;
    }
    vakerr("%s \"%s\" of tag %s: no copy of it can be kept, so a stop of the run could not put it back; nothing "
           "was written (%s)\n",
           t.what, t.name.c_str(), tag, tried.c_str());
}

// Makes the marker of k, a file the run created: an empty file beside it,
// synced before anything is written to the file. After SIGKILL it tells the
// output apart from one the run found.
void mark_created(Kept& k, const char* what, const char* tag) {
    const int dir = place_dir(k.dir, tag);
    const int fd = dir < 0 ? -1 : make_owned(dir, k.marker);
    if (fd < 0 || fchmod(fd, 0664) != 0) {
        vak_syserr("marker");
        vakerr("%s \"%s\" of tag %s: the run cannot mark it as its own (%s); nothing was written\n", what,
               k.path.c_str(), tag, k.marker.name.c_str());
    }
    fsync(fd);
    close(fd);
    fsync(dir);
}

// Lists a file the run created (st, open on fd) to be removed by a stop,
// locks it for the run and marks it.
void list_created(const struct stat& st, int fd, const std::string& path, const char* what, const char* tag) {
    if (!g_files.insert({st.st_dev, st.st_ino}).second) return;
    take_lock(st, fd, path, what, tag);
    auto* k = new Kept;
    char real[PATH_MAX];
    k->path = realpath(path.c_str(), real) ? real : path;
    k->dev = st.st_dev;
    k->ino = st.st_ino;
    k->dir = dir_of(k->path);
    k->marker.name = k->path + vakleft::kCreatedByRun + g_run;
    listed(k);
    mark_created(*k, what, tag);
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

// A file system that cannot sync a directory keeps its entries as it does.
void sync_dir(const std::string& dir) {
    if (const auto it = g_dirs.find(dir); it != g_dirs.end()) fsync(it->second);
}

void removal_step(int step) {
    if (g_removal) g_removal(step);
}

bool marked(const Kept& k) { return k.state.load() == Kept::created && k.marker.ino.load(); }

// The good end, once every signal is held: a record that the run finished
// beside its copies and markers, synced, then the copies, notes, markers and
// records removed.
void remove_copies(Kept* list) {
    std::set<std::string> dirs;
    for (Kept* k = list; k; k = k->next)
        if (k->state.load() == Kept::complete || marked(*k)) dirs.insert(k->dir);
    const std::string record = "before-run." + g_run + kFinished;
    std::vector<std::string> recorded;
    for (const std::string& dir : dirs) {
        const int fd = vakbe::openat_retried(g_dirs.at(dir), record, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
        if (fd < 0) continue;
        close(fd);
        sync_dir(dir);
        recorded.push_back(dir);
    }
    int step = 0;
    removal_step(step);
    for (Kept* k = list; k;) {
        if (k->state.load() == Kept::complete) {
            unlink(k->copy.c_str());
            if (!k->note.name.empty()) unlink(k->note.name.c_str());
            removal_step(++step);
        } else if (marked(*k)) {
            remove_owned(k->marker);
            removal_step(++step);
        }
        for (int fd : {k->fd, k->copy_fd})
            if (fd >= 0) close(fd);
        Kept* next = k->next;
        delete k;
        k = next;
    }
    for (const std::string& dir : recorded) unlinkat(g_dirs.at(dir), record.c_str(), 0);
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
    // Each directory of new copies synced once, before the run writes.
    std::set<std::string> synced;
    for (const Target& t : files) keep_copy(t, tag, synced);
    for (const std::string& dir : synced) sync_dir(dir);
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
    int idle = running;
    if (!g_ending.compare_exchange_strong(idle, releasing)) {
        // A stop was made: it ends the process.
        disarm();
        wait_for_the_end();
        return;
    }
    remove_copies(g_kept.exchange(nullptr));
    remove_private();
    for (const auto& [dir, fd] : g_dirs) close(fd);
    g_dirs.clear();
    g_tags.clear();
    g_files.clear();
    g_ending.store(released);
    const int held = g_held.exchange(-1);
    disarm();
    // A signal held during the good end ends the process now, also where
    // this thread blocks it.
    if (held > 0) {
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, held);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        end_by(held);
    }
}

void vakkeep_restore() {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    put_back_once();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void vakkeep_on_copy_progress(void (*progress)(long long copied)) { g_progress = progress; }

void vakkeep_on_removal(void (*step)(int removed)) { g_removal = step; }

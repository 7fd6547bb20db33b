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
#include "vak_journal.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace {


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

// One file of an output. A file the run creates is listed under its name
// (partial) before it exists and removed by a stop from then on (creating),
// while it is still that file (dev, ino) once created. An existing file has
// a copy, written under partial and named copy once complete. A stop puts a
// complete copy back (by rename beside the file, by writing its bytes into
// the file through fd when it lies away) and removes one that is not.
struct Kept {
    enum State { creating, created, partial_copy, complete, dropped };
    std::string path;
    Owned partial;     // the copy is the partial under its final name
    std::string copy;
    std::string dir;   // the directory of the copy or of a created file
    std::string lost;  // said when a complete copy cannot be put back
    dev_t dev = 0;     // a created file
    ino_t ino = 0;
    int fd = -1;       // the file, open for reading and writing
    int copy_fd = -1;  // a copy that lies away from the file
    int dir_fd = -1;   // dir, open (synced by a stop)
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

bool stop_begun() {
    const int e = g_ending.load();
    return e == stopping || e == stopped;
}

// The gates: a record per thread that has come to one (taken again by a
// later thread once its thread ends), read by a stop without a lock.
struct Writer {
    std::atomic<int> in_flight{0};        // gates the thread is inside
    std::atomic<bool> suspended{false};   // in a signal handler of the keeping
    std::atomic<bool> taken{true};
    Writer* next = nullptr;
};
std::atomic<Writer*> g_writers{nullptr};
[[gnu::tls_model("initial-exec")]] thread_local Writer* t_writer = nullptr;
pthread_key_t g_writer_key;

void writer_ends(void* w) { static_cast<Writer*>(w)->taken.store(false); }

Writer* this_writer() {
    if (t_writer) return t_writer;
    static std::once_flag once;
    std::call_once(once, [] { pthread_key_create(&g_writer_key, writer_ends); });
    Writer* w = g_writers.load();
    for (bool free = false; w && !w->taken.compare_exchange_strong(free, true); free = false) w = w->next;
    if (!w) {
        w = new Writer;
        w->next = g_writers.load();
        while (!g_writers.compare_exchange_weak(w->next, w)) {
        }
    }
    pthread_setspecific(g_writer_key, w);
    t_writer = w;
    return w;
}

// A thread that comes to a gate once the run stops waits for the end of the
// process.
[[noreturn]] void park() {
    for (;;) pause();
}

// Waits until no other thread is inside a gate, but for threads stopped in a
// signal handler of the keeping (this one may have been stopped in one too).
// Async-signal-safe.
void wait_for_writes() {
    const Writer* mine = t_writer;
    for (Writer* w = g_writers.load(); w; w = w->next)
        while (w != mine && !w->suspended.load() && w->in_flight.load() > 0) {
            const timespec pause_ns{0, 100000};
            nanosleep(&pause_ns, nullptr);
        }
}

std::mutex g_keeping;
// Tags kept, true once their data files are.
std::map<std::string, bool> g_tags;
// Files kept by this run (device, inode).
std::set<std::pair<dev_t, ino_t>> g_files;
// The lock of each file kept by this process, held to its end (a file kept
// again by a later run of the process is its own already), and its name.
std::map<std::pair<dev_t, ino_t>, int> g_locks;
std::map<std::pair<dev_t, ino_t>, std::string> g_names;
// The shared lock of each file the run reads as an input (given up for the
// write lock where the run writes it too).
std::map<std::pair<dev_t, ino_t>, int> g_read_locks;
// The run's journal, made before its first change, and the files whose
// copies beside them it lists already.
vakjournal::Writer g_journal;
std::set<std::string> g_prelisted;
// Update tags the run writes.
std::set<std::string> g_outputs;
// The places away from the outputs where runs that are gone may have left
// copies, found once per run.
std::optional<std::vector<std::string>> g_left_places;
// The files (real paths) put right already by this run: once each, before
// it first opens them.
std::set<std::string> g_righted;

// The file this thread is creating, listed before it exists, and the mode it
// then takes.
thread_local Kept* t_creating = nullptr;
mode_t g_create_mode = 0664;
std::atomic<bool> g_armed{false};  // read by a stop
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

// Copies the piece of in at from (at most size bytes, through buf) into out
// at to: its length, 0 at the end of in, -1 with errno set on a failure.
// Async-signal-safe.
ssize_t copy_piece(int in, off_t from, int out, off_t to, char* buf, std::size_t size) {
    ssize_t n;
    while ((n = pread(in, buf, size, from)) < 0 && errno == EINTR) {
    }
    for (ssize_t done = 0; done < n;) {
        const ssize_t w = pwrite(out, buf + done, static_cast<std::size_t>(n - done), to + done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return -1;
        }
        done += w;
    }
    return n;
}

// Copies in from offset from to its end into out from offset to, piece by
// piece through buf (each piece inside a gate when gated); to ends past the
// last byte written. False with errno set on a failure. Async-signal-safe
// when neither gated nor with progress.
bool copy_pieces(int in, off_t from, int out, off_t& to, char* buf, std::size_t size, bool gated,
                 void (*progress)(long long)) {
    for (;;) {
        const ssize_t n = gated ? vakkeep_gated([&] { return copy_piece(in, from, out, to, buf, size); })
                                : copy_piece(in, from, out, to, buf, size);
        if (n <= 0) return n == 0;
        from += n;
        to += n;
        if (progress) progress(static_cast<long long>(to));
    }
}

// The bytes of a copy written over the file, which is cut to their length
// and synced. Async-signal-safe.
bool write_back(const Kept& k) {
    off_t end = 0;
    return copy_pieces(k.copy_fd, 0, k.fd, end, g_bytes, sizeof g_bytes, false, nullptr) &&
           ftruncate(k.fd, end) == 0 && fsync(k.fd) == 0;
}

// The private directory goes once empty. Async-signal-safe.
void remove_private() {
    if (g_has_private.exchange(false)) rmdir(g_private);
}

// Every copy back, every file the run created removed, each directory
// synced; then, when all went back, the links, the private directory and the
// journal last. What could not go back is left with the journal for the next
// run. Async-signal-safe.
void put_back(Kept* list) {
    g_put_back.store(list);
    bool whole = true;
    for (Kept* k = list; k; k = k->next) {
        switch (k->state.load()) {
            case Kept::creating: remove_owned(k->partial); break;
            case Kept::created: unlink_if(k->path, k->dev, k->ino); break;
            case Kept::partial_copy:
                remove_owned(k->partial);
                if (const ino_t ino = k->partial.ino.load()) unlink_if(k->copy, k->partial.dev.load(), ino);
                break;
            case Kept::complete:
                if (k->copy_fd < 0 ? rename(k->copy.c_str(), k->path.c_str()) == 0 : write_back(*k)) {
                    if (k->copy_fd >= 0) unlink(k->copy.c_str());
                } else {
                    say(k->lost);
                    whole = false;
                }
                break;
            default: break;
        }
        if (k->dir_fd >= 0 && fsync(k->dir_fd) != 0) whole = false;
    }
    // What is not surely on the disk is left with the journal to the next run.
    if (!whole || !g_journal.remove_links()) return;
    remove_private();
    g_journal.remove_journal();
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
        wait_for_writes();
        put_back(g_kept.exchange(nullptr));
        g_ending.store(stopped);
    } else {
        wait_for_the_end();
    }
}

// Every caught signal is blocked while this runs. During the good end a
// signal is held (any thread may take it); a fault of the code ends the
// process by its default action.
void on_signal(int sig, siginfo_t* info, void*) {
    const int saved = errno;
    if (t_writer) t_writer->suspended.store(true);
    if (getpid() == g_owner) {
        const bool fault = (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
                            sig == SIGSYS) &&
                           info->si_code > 0;
        int held = 0;
        // Held unless the good end is over (it closes g_held with -1).
        if (!fault && g_ending.load() == releasing && (g_held.compare_exchange_strong(held, sig) || held != -1)) {
            if (t_writer) t_writer->suspended.store(false);
            errno = saved;
            return;
        }
        // Where another thread puts back, this signal ends the process once
        // it has (unless that thread's exit comes first).
        put_back_once();
    }
    core::end_by_signal(sig);
    errno = saved;
}

// The end of the run's process by _exit (guarded_exit, a test's child) is a
// good end too, unless a stop was made (which ends it already).
void release_at_exit() {
    if (getpid() == g_owner && g_ending.load() == running) vakkeep_release();
}

// The run's number, drawn at random.
void draw_run_number() {
    std::random_device seed;
    g_run = std::to_string(std::uniform_int_distribution<int>(1, std::numeric_limits<int>::max())(seed));
}

// Once per run, as its keeping begins.
void arm() {
    if (g_armed) return;
    g_armed = true;
    g_owner = getpid();
    g_ending.store(running);
    g_held.store(0);
    draw_run_number();
    g_away = 0;
    g_left_places.reset();
    g_righted.clear();
    // Files the run creates are made with mode 0 and given this one once
    // noted (the mode an open with 0664 gives).
    const mode_t mask = umask(0);
    umask(mask);
    g_create_mode = 0664 & ~mask;
    static std::once_flag once;
    std::call_once(once, [] {
        core::add_failure_cleanup([] { vakkeep_restore(); });
        std::atexit(vakkeep_release);
        core::add_exit_cleanup(release_at_exit);
    });
    struct sigaction act {};
    act.sa_sigaction = on_signal;
    act.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&act.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        g_caught[s] = false;
        if (!core::ends_process(s) || sigaction(s, nullptr, &g_before[s]) != 0) continue;
        // A signal ignored or handled when the run began is left so.
        g_caught[s] = core::default_action(g_before[s]);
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
    const vakkeep_gate gate;
    k->next = g_kept.load();
    g_kept.store(k);
    return k;
}

[[noreturn]] void written_by_another(const std::string& name, const char* what, const char* tag) {
    vakerr("%s \"%s\" of tag %s: another run is writing it; nothing was written\n", what, name.c_str(), tag);
}

std::string subject(const char* what, const std::string& name, const char* tag) {
    return std::string(what) + " \"" + name + "\" of tag " + tag;
}

// Puts right, before anything of the file real is read or written, every run
// that is gone and left something for it.
// A file this process holds open that a gone run had created is emptied and
// becomes this run's creation.
void adopt(const std::string& full, dev_t dev, ino_t ino, const std::string& subject_text, const char* tag);

void put_right(const std::string& real, const char* what, const std::string& name, const char* tag) {
    if (!g_righted.insert(real).second) return;
    if (!g_left_places) g_left_places = vakjournal::places_away();
    const std::string text = subject(what, name, tag);
    const auto held = [](dev_t dev, ino_t ino) {
        return g_locks.count({dev, ino}) + g_read_locks.count({dev, ino}) > 0;
    };
    for (const auto& e : vakjournal::put_right(real, *g_left_places, g_run, text, held))
        adopt(e.path, e.dev, e.ino, text, tag);
}

void check_left(const std::string& name, const char* what, const char* tag) {
    char real[PATH_MAX];
    if (realpath(name.c_str(), real)) put_right(real, what, name, tag);
}

// Takes the write lock of the file st, open on fd, for this process unless
// it has it: a file another process keeps is refused. A file system without
// locks takes none. Then what gone runs left for it is put right, unless that
// was done for its name just before the run created it (put_right_done).
void take_lock(const struct stat& st, int fd, const std::string& name, const char* what, const char* tag,
               bool put_right_done = false) {
    if (g_locks.count({st.st_dev, st.st_ino})) return;
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return;
    struct flock whole {};
    whole.l_whence = SEEK_SET;
    if (const auto it = g_read_locks.find({st.st_dev, st.st_ino}); it != g_read_locks.end()) {
        // Unlocked, not just closed: the input's stream shares its lock.
        whole.l_type = F_UNLCK;
        fcntl(it->second, F_OFD_SETLK, &whole);
        close(it->second);
        g_read_locks.erase(it);
    }
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(held, F_OFD_SETLK, &whole) != 0 && (errno == EAGAIN || errno == EACCES)) {
        // The lock in the way: a reader's or a writer's.
        whole.l_type = F_WRLCK;
        const bool read = fcntl(held, F_OFD_GETLK, &whole) == 0 && whole.l_type == F_RDLCK;
        close(held);
        if (read)
            vakerr("%s \"%s\" of tag %s: another run is reading it; nothing was written\n", what, name.c_str(), tag);
        written_by_another(name, what, tag);
    }
    g_locks[{st.st_dev, st.st_ino}] = held;
    g_names[{st.st_dev, st.st_ino}] = name;
    if (!put_right_done) check_left(name, what, tag);
}

// Copies the bytes of in to out; false with errno set on a failure.
bool copy_bytes(int in, int out) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    off64_t from = 0, to = 0;
    for (;;) {
        const ssize_t n = vakkeep_gated([&] { return copy_file_range(in, &from, out, &to, kPiece, 0); });
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            // File systems without it: through a buffer, from where it stopped.
            std::vector<char> buf(kPiece);
            off_t end = to;
            return copy_pieces(in, from, out, end, buf.data(), buf.size(), true, g_progress);
        }
        if (n <= 0) return n == 0;
        if (g_progress) g_progress(static_cast<long long>(to));
    }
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
    const std::string name = leaf(o.name);
    const int fd =
        vakkeep_gated([&] { return vakbe::openat_retried(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0); });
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

// Makes the run's journal, before its first change, beside the file it is
// about to change or create (dir) where it can, else in the places away.
void ensure_journal(const std::string& dir, const std::string& subject_text);

// A write or sync of the journal failed: the run fails (it is never tried
// again).
[[noreturn]] void journal_failed(const std::string& subject_text) {
    vakerr("%s: the run cannot keep its journal: %s could not be written and synced: %s; nothing was written\n",
           subject_text.c_str(), vakjournal::quoted(g_journal.failed_path()).c_str(), std::strerror(errno));
}

// Lists e in the journal and makes dir (open on dir_fd) lead to it; false
// with errno set where dir takes no link. A journal that fails fails the run.
bool journaled(const std::string& dir, int dir_fd, const vakjournal::Entry& e, const std::string& subject_text) {
    if (vakkeep_gated([&] { return g_journal.add({e}, {{dir, dir_fd}}); })) return true;
    if (g_journal.broken()) journal_failed(subject_text);
    return false;
}

// Lists entries of a file in dir in the journal (made first where there is
// none yet), dir leading to it: dir, open; the run is refused where it
// cannot.
int journaled_or_refused(const std::string& dir, const std::vector<vakjournal::Entry>& entries,
                         const std::string& subject_text, const char* tag) {
    const int fd = place_dir(dir, tag);
    if (fd < 0)
        vakerr("%s: its directory %s cannot be opened: %s; nothing was written\n", subject_text.c_str(),
               vakjournal::quoted(dir).c_str(), std::strerror(errno));
    ensure_journal(dir, subject_text);
    if (!vakkeep_gated([&] { return g_journal.add(entries, {{dir, fd}}); })) {
        if (g_journal.broken()) journal_failed(subject_text);
        vakerr("%s: the run cannot note it in its journal: no file can be made in %s (%s); nothing was "
               "written\n",
               subject_text.c_str(), vakjournal::quoted(dir).c_str(), std::strerror(errno));
    }
    return fd;
}

// Copies t to base + kPartialCopy + the run's number (+ "." + K away from
// the file), syncs it and names it base + kBeforeRun + the same. Every name
// is listed, in the journal too, before its file exists. The directory of
// the copy is synced by the caller. False with why set when the place cannot
// take it.
bool copy_to(const Target& t, const std::string& base, bool away, const char* tag, std::string& why) {
    const std::string dir_name = vakjournal::dir_of(base);
    const int dir = place_dir(dir_name, tag);
    if (dir < 0) return why = failure("open"), false;
    for (int tries = 0; tries < 10; ++tries) {
        const std::string number = away ? g_run + "." + std::to_string(++g_away) : g_run;
        const std::string copy_name = base + vakjournal::kBeforeRun + number;
        const vakjournal::Entry entry{vakjournal::Entry::keep, t.real, copy_name, 0, t.st.st_ino};
        if ((away || !g_prelisted.count(t.real)) && !journaled(dir_name, dir, entry, subject(t.what, t.name, tag)))
            return why = failure("journal"), false;
        auto* k = new Kept;
        k->path = t.real;
        k->partial.name = vakjournal::partial_of(copy_name);
        k->copy = copy_name;
        k->dir = dir_name;
        k->dir_fd = dir;
        k->lost = " " + vakjournal::quoted(t.real) + " could not be put back: its copy is " +
                  vakjournal::quoted(k->copy) + "; the next run puts it back\n";
        k->fd = t.fd;
        k->state.store(Kept::partial_copy);
        listed(k);
        const std::string partial_leaf = leaf(k->partial.name), copy_leaf = leaf(k->copy);
        int copy = -1;
        bool named = false;
        // Whole or absent: complete and synced before it takes its name.
        if ((copy = make_owned(dir, k->partial)) < 0) {
            why = failure("open");
        } else if (!copy_bytes(t.fd, copy)) {
            why = failure("copy");
        } else if (vakkeep_gated([&] { return fchmod(copy, t.st.st_mode & 07777); }) != 0) {
            why = failure("fchmod");
        } else if (vakkeep_gated([&] { return fsync(copy); }) != 0) {
            // Never tried again, nor elsewhere: the run fails.
            vakerr("%s: its copy %s could not be synced: %s; nothing was written\n",
                   subject(t.what, t.name, tag).c_str(), vakjournal::quoted(k->partial.name).c_str(),
                   std::strerror(errno));
        } else if (vakkeep_gated([&] {
                       return renameat2(dir, partial_leaf.c_str(), dir, copy_leaf.c_str(), RENAME_NOREPLACE);
                   }) != 0) {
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
        {
            const vakkeep_gate gate;
            remove_owned(k->partial);
        }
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
Place private_place(const std::string& subject_text) {
    const std::string tmp = vakjournal::temp_dir();
    Place p{"temporary directory \"" + tmp + "\"", {}, {}};
    if (!g_has_private.load()) {
        // Named, and listed in the journal, before it is made.
        static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::random_device seed;
        std::uniform_int_distribution<int> letter(0, sizeof kLetters - 2);
        const int parent = place_dir(tmp, "");
        bool made = false;
        for (int tries = 0; tries < 10 && !made; ++tries) {
            std::string name = tmp + (tmp.back() == '/' ? "" : "/") + vakjournal::kPrefix + g_run + ".";
            for (int i = 0; i < 6; ++i) name += kLetters[letter(seed)];
            if (name.size() >= sizeof g_private) {
                errno = ENAMETOOLONG;
                break;
            }
            if (parent < 0 || !journaled(tmp, parent, {vakjournal::Entry::private_dir, name, {}, 0, 0}, subject_text))
                break;
            made = vakkeep_gated([&] {
                if (mkdir(name.c_str(), 0700) != 0) return false;
                std::memcpy(g_private, name.c_str(), name.size() + 1);
                g_has_private.store(true);
                return true;
            });
            if (!made && errno != EEXIST) break;
            // The directory on the disk before a copy goes into it.
            if (made && vakkeep_gated([&] { return fsync(parent); }) != 0)
                vakerr("%s: the directory %s could not be synced: %s; nothing was written\n", subject_text.c_str(),
                       vakjournal::quoted(tmp).c_str(), std::strerror(errno));
        }
        if (!made) {
            p.why = failure("mkdir");
            return p;
        }
    }
    p.prefix = std::string(g_private) + "/";
    return p;
}

// The places away from the file, in order: the first directory of the data
// path (as new data are placed), the per-user data directory, the run's
// private temporary directory.
std::vector<Place> places_away(const char* tag) {
    std::vector<Place> places;
    if (const std::string prefix = vakjournal::data_path_prefix(); !prefix.empty()) {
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
    ensure_journal(vakjournal::dir_of(t.real), subject(t.what, t.name, tag));
    std::string why;
    if (copy_to(t, t.real, false, tag, why)) {
        synced.insert(vakjournal::dir_of(t.real));
        return;
    }
    std::string tried = "beside \"" + t.real + "\": " + why;
    for (Place p : places_away(tag)) {
        if (p.label.empty()) p = private_place(subject(t.what, t.name, tag));
        if (p.why.empty()) {
            const std::string base = p.prefix + vak_tail(t.real);
            if (copy_to(t, base, true, tag, p.why)) {
                synced.insert(vakjournal::dir_of(base));
                return;
            }
        }
        tried += "; " + p.label + ": " + p.why;
    }
    vakerr("%s \"%s\" of tag %s: no copy of it can be kept, so a stop of the run could not put it back; nothing "
           "was written (%s)\n",
           t.what, t.name.c_str(), tag, tried.c_str());
}

// The copies beside a tag's files listed in the journal at once (one sync),
// each where its directory lets the run create files; the rest list their
// own as they are made.
void prelist(const std::vector<Target>& files, const char* tag) {
    std::vector<vakjournal::Entry> entries;
    std::vector<std::pair<std::string, int>> places;
    for (const Target& t : files) {
        const std::string dir = vakjournal::dir_of(t.real);
        if (faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) continue;
        const int fd = place_dir(dir, tag);
        if (fd < 0) continue;
        ensure_journal(dir, subject(t.what, t.name, tag));
        entries.push_back({vakjournal::Entry::keep, t.real, t.real + vakjournal::kBeforeRun + g_run, 0, t.st.st_ino});
        places.emplace_back(dir, fd);
    }
    if (entries.empty()) return;
    if (vakkeep_gated([&] { return g_journal.add(entries, places); }))
        for (const auto& e : entries) g_prelisted.insert(e.path);
    else if (g_journal.broken())
        journal_failed(subject(files.front().what, files.front().name, tag));
}

void ensure_journal(const std::string& dir, const std::string& subject_text) {
    if (g_journal.is_open()) return;
    std::vector<std::string> dirs = {dir};
    for (const std::string& place : vakjournal::journal_places()) dirs.push_back(place);
    std::string tried;
    for (const std::string& d : dirs) {
        // A number another run has (nothing of this run bears it yet): another.
        for (int tries = 0; tries < 10; ++tries) {
            if (vakkeep_gated([&] { return g_journal.open(d, g_run); })) {
                if (g_progress) g_progress(0);
                return;
            }
            if (errno != EEXIST) break;
            draw_run_number();
        }
        tried += (tried.empty() ? "\"" : "; \"") + d + "\": " + failure("open");
    }
    vakerr("%s: the run cannot make its journal, so a stop of the run could not be put right; nothing was "
           "written (%s)\n",
           subject_text.c_str(), tried.c_str());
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
    return std::string(real) + (std::strcmp(real, "/") == 0 ? "" : "/") + leaf(full);
}

// Notes full, a file the run created (dev, ino), in k and in the journal:
// a stop removes it from now on.
void note_created(Kept* k, const std::string& full, dev_t dev, ino_t ino, std::vector<vakjournal::Entry> entries,
                  const std::string& subject_text, const char* tag) {
    k->path = full;
    k->dev = dev;
    k->ino = ino;
    k->dir = vakjournal::dir_of(k->path);
    k->state.store(Kept::created);
    entries.push_back({vakjournal::Entry::created, full, {}, dev, ino});
    k->dir_fd = journaled_or_refused(k->dir, entries, subject_text, tag);
}

// A file this run did not make, noted as one it created (listed first).
void adopt(const std::string& full, dev_t dev, ino_t ino, const std::string& subject_text, const char* tag) {
    if (!g_files.insert({dev, ino}).second) return;
    note_created(listed(new Kept), full, dev, ino, {{vakjournal::Entry::create, full, {}, 0, 0}}, subject_text, tag);
}

// Lists a file the run created (st, open on fd) to be removed by a stop,
// notes it in the journal, gives it its mode and locks it for the run.
void list_created(const struct stat& st, int fd, const std::string& path, const char* what, const char* tag) {
    // The file this thread has just created under a listed name, mode 0.
    Kept* k = std::exchange(t_creating, nullptr);
    char real[PATH_MAX];
    const std::string full = realpath(path.c_str(), real) ? real : real_of(path);
    if (!k) {
        adopt(full, st.st_dev, st.st_ino, subject(what, path, tag), tag);
    } else if (g_files.insert({st.st_dev, st.st_ino}).second) {
        if (g_progress) g_progress(0);
        k->partial.made(st);
        note_created(k, full, st.st_dev, st.st_ino, {}, subject(what, path, tag), tag);
        fchmod(fd, g_create_mode);
    }
    // A name listed by vakkeep_creating was put right before it was made.
    take_lock(st, fd, path, what, tag, k != nullptr);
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
    // Emptied as the creation of a gone run, it is this run's own now.
    if (!g_files.insert({st.st_dev, st.st_ino}).second) {
        close(t.fd);
        return std::nullopt;
    }
    return t;
}

// Syncs dir, one of the run's open directories: false with errno set.
bool sync_dir(const std::string& dir) {
    const auto it = g_dirs.find(dir);
    return it == g_dirs.end() || fsync(it->second) == 0;
}

void removal_step(int step) {
    if (g_removal) g_removal(step);
}

// Every file of the run's outputs on the disk, what the streams hold
// included: one fsync each, through its lock, and the directory of each file
// the run created. What failed, or "".
std::string sync_outputs() {
    if (std::fflush(nullptr) != 0) return std::string("the streams could not be written: ") + std::strerror(errno);
    for (const auto& file : g_files)
        if (const auto it = g_locks.find(file); it != g_locks.end() && fsync(it->second) != 0)
            return vakjournal::quoted(g_names[file]) + " could not be synced: " + std::strerror(errno);
    std::set<int> dirs;
    for (const Kept* k = g_kept.load(); k; k = k->next)
        if (k->state.load() == Kept::created && k->dir_fd >= 0 && dirs.insert(k->dir_fd).second &&
            fsync(k->dir_fd) != 0)
            return vakjournal::quoted(k->dir) + " could not be synced: " + std::strerror(errno);
    return {};
}

// The good end, once every signal is held, the outputs are synced and the
// run committed: the copies removed, their directories synced, then the
// links, the private directory and the journal. Where a directory could not
// be synced, the committed journal is left for the next run to finish the
// clean-up, said in one line.
void remove_copies(Kept* list) {
    std::set<std::string> dirs;
    int step = 0;
    removal_step(step);
    for (Kept* k = list; k;) {
        if (k->state.load() == Kept::complete) {
            unlink(k->copy.c_str());
            dirs.insert(k->dir);
            removal_step(++step);
        }
        for (int fd : {k->fd, k->copy_fd})
            if (fd >= 0) close(fd);
        Kept* next = k->next;
        delete k;
        k = next;
    }
    std::string unsynced;
    for (const std::string& dir : dirs)
        if (unsynced.empty() && !sync_dir(dir)) unsynced = vakjournal::quoted(dir) + ": " + std::strerror(errno);
    if (unsynced.empty() && !g_journal.remove_links())
        unsynced = vakjournal::quoted(g_journal.failed_link_dir()) + ": " + std::strerror(errno);
    if (unsynced.empty()) {
        remove_private();
        g_journal.remove_journal();
    } else {
        say("the run finished and its outputs are committed, but a directory of its copies could not be synced (" +
            unsynced + "): the next run finishes its clean-up from its journal " +
            vakjournal::quoted(g_journal.path()) + "\n");
    }
    g_journal.close_all();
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
    prelist(files, tag);
    // Each directory of new copies synced once, before the run writes.
    std::set<std::string> synced;
    for (const Target& t : files) keep_copy(t, tag, synced);
    for (const std::string& dir : synced)
        if (!sync_dir(dir))
            vakerr("%s: the directory of its copy %s could not be synced: %s; nothing was written\n",
                   subject(files.front().what, files.front().name, tag).c_str(), vakjournal::quoted(dir).c_str(),
                   std::strerror(errno));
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
    if (!g_armed) return;
    if (writes) return take_lock(st, fd, name, what, tag);
    // An input: read under a shared lock, never while a live run writes it.
    if (g_locks.count({st.st_dev, st.st_ino}) || g_read_locks.count({st.st_dev, st.st_ino})) return;
    const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return;
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(held, F_OFD_SETLK, &whole) != 0 && (errno == EAGAIN || errno == EACCES)) {
        close(held);
        vakerr("%s \"%s\" of tag %s: another run is writing it; it is not read\n", what, name.c_str(), tag);
    }
    g_read_locks[{st.st_dev, st.st_ino}] = held;
}

void vakkeep_opening(const std::string& name, const char* tag, const char* what) {
    const streaminf* info = tag ? tag_info(tag, TAG_INQUIRE) : nullptr;
    if (!info) return;
    std::lock_guard<std::mutex> lock(g_keeping);
    char real[PATH_MAX];
    if (g_armed) put_right(realpath(name.c_str(), real) ? std::string(real) : real_of(name), what, name, tag);
}

mode_t vakkeep_creating(const std::string& name, const char* tag, const char* what) {
    std::lock_guard<std::mutex> lock(g_keeping);
    if (!g_armed) return 0664;
    const std::string full = real_of(name), text = subject(what, name, tag);
    // What a gone run left for the name is put right before it is made.
    put_right(full, what, name, tag);
    journaled_or_refused(vakjournal::dir_of(full), {{vakjournal::Entry::create, full, {}, 0, 0}}, text, tag);
    auto* k = new Kept;
    k->state.store(Kept::creating);
    k->partial.name = full;
    t_creating = listed(k);
    return 0;
}

void vakkeep_not_created() {
    if (Kept* k = std::exchange(t_creating, nullptr)) k->state.store(Kept::dropped);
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
    // The commit, once every output is on the disk: a failed sync or commit
    // fails the run, which puts every output back from its synced copy.
    std::string failed = sync_outputs();
    if (failed.empty() && g_journal.is_open() && !g_journal.commit()) {
        failed = "the run could not commit (" + vakjournal::quoted(g_journal.failed_path()) +
                 "): " + std::string(std::strerror(errno));
        g_journal.uncommit();
    }
    if (!failed.empty()) {
        g_ending.store(running);
        vakerr("%s; every output is put back as it was before the run\n", failed.c_str());
    }
    remove_copies(g_kept.exchange(nullptr));
    for (const auto& [dir, fd] : g_dirs) close(fd);
    g_dirs.clear();
    g_tags.clear();
    g_files.clear();
    g_prelisted.clear();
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
        core::end_by_signal(held);
    }
}

bool vakkeep_restore() {
    if (!g_armed.load()) return false;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    put_back_once();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

vakkeep_gate::vakkeep_gate() {
    Writer* w = this_writer();
    w->in_flight.fetch_add(1);
    if (stop_begun()) {
        w->in_flight.store(0);
        park();
    }
}

vakkeep_gate::~vakkeep_gate() { t_writer->in_flight.fetch_sub(1); }

void vakkeep_on_copy_progress(void (*progress)(long long copied)) { g_progress = progress; }

void vakkeep_on_removal(void (*step)(int removed)) { g_removal = step; }

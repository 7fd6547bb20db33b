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
#include "vak_journal.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace {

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
struct ThreadGates {
    std::atomic<int> in_flight{0};        // gates the thread is inside
    std::atomic<bool> suspended{false};   // in a signal handler of the keeping
    std::atomic<bool> taken{true};
    ThreadGates* next = nullptr;
};
std::atomic<ThreadGates*> g_writers{nullptr};
[[gnu::tls_model("initial-exec")]] thread_local ThreadGates* t_writer = nullptr;
pthread_key_t g_writer_key;

void writer_ends(void* w) { static_cast<ThreadGates*>(w)->taken.store(false); }

ThreadGates* this_writer() {
    if (t_writer) return t_writer;
    static std::once_flag once;
    std::call_once(once, [] { pthread_key_create(&g_writer_key, writer_ends); });
    ThreadGates* w = g_writers.load();
    for (bool free = false; w && !w->taken.compare_exchange_strong(free, true); free = false) w = w->next;
    if (!w) {
        w = new ThreadGates;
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
    const ThreadGates* mine = t_writer;
    for (ThreadGates* w = g_writers.load(); w; w = w->next)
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
// The run's journal, made before its first change.
vakjournal::Writer g_journal;
// Update tags the run writes.
std::set<std::string> g_outputs;
// The files (real paths) put right already by this run: once each before
// it first opens them, and once each again under its lock.
std::set<std::string> g_righted;

// This thread is creating a file under a listed name (made with mode 0,
// which it keeps until noted), and the mode it then takes.
thread_local bool t_creating = false;
mode_t g_create_mode = 0664;
std::atomic<bool> g_armed{false};  // read by a stop
pid_t g_owner = 0;
// The run's number, shared by the names of its copies.
std::string g_run;
// Directories of the run's files, open.
std::map<std::string, int> g_dirs;

struct sigaction g_before[NSIG];
bool g_caught[NSIG];

void (*g_progress)(long long) = nullptr;
void (*g_removal)(int) = nullptr;

// size bytes of text on standard error. Async-signal-safe.
void say(const char* text, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(STDERR_FILENO, text + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void say(const char* text) { say(text, std::strlen(text)); }

// Every copy back, every file the run created removed, as its journal lists
// them; what could not be put back is left with the journal for the next
// run, said in a line. Async-signal-safe.
void put_back() {
    if (!g_journal.is_open()) return;
    const vakjournal::Outcome o = vakjournal::play(g_journal.noted(), g_journal.path(), false, nullptr);
    if (!o.failed()) return;
    // "its copy 'x' is not yours", or "cannot rename 'x': Input/output error".
    char said[2 * PATH_MAX + 256];
    vakjournal::describe(o, said, sizeof said);
    say("the run could not be put back whole: ");
    say(said);
    say("; the next run puts it right from its journal '");
    say(g_journal.path().c_str());
    say("'\n");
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
        put_back();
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

// Puts right every run that is gone and left something for the file real:
// once before the file is opened, and once again under its lock (locked),
// which no run can take any more.
void put_right(const std::string& real, const char* what, const std::string& name, const char* tag,
               bool locked = false) {
    if (!g_righted.insert(locked ? real + '\n' : real).second) return;
    const std::string text = subject(what, name, tag);
    const auto held = [](dev_t dev, ino_t ino) {
        return g_locks.count({dev, ino}) + g_read_locks.count({dev, ino}) > 0;
    };
    for (const auto& e : vakjournal::put_right(real, g_run, text, held)) adopt(e.path, e.dev, e.ino, text, tag);
}

void check_left(const std::string& name, const char* what, const char* tag) {
    char real[PATH_MAX];
    if (realpath(name.c_str(), real)) put_right(real, what, name, tag, true);
}

// Takes the write lock of the file st, open on fd, for this process unless
// it has it: a file another process keeps is refused. A file system without
// locks takes none. Then what gone runs left for it is put right.
void take_lock(const struct stat& st, int fd, const std::string& name, const char* what, const char* tag) {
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
    check_left(name, what, tag);
}

// Copies in from offset from to its end into out from offset to, piece by
// piece through a buffer, each piece inside a gate (file systems without
// copy_file_range). False with errno set on a failure.
bool copy_through_buffer(int in, off_t from, int out, off_t to) {
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = vakkeep_gated([&]() -> ssize_t {
            ssize_t got;
            while ((got = pread(in, buf.data(), buf.size(), from)) < 0 && errno == EINTR) {
            }
            for (ssize_t done = 0; done < got;) {
                const ssize_t w = pwrite(out, buf.data() + done, static_cast<std::size_t>(got - done), to + done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    if (w == 0) errno = EIO;
                    return -1;
                }
                done += w;
            }
            return got;
        });
        if (n <= 0) return n == 0;
        from += n;
        to += n;
        if (g_progress) g_progress(static_cast<long long>(to));
    }
}

// Copies the bytes of in to out; false with errno set on a failure.
bool copy_bytes(int in, int out) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    off64_t from = 0, to = 0;
    for (;;) {
        const ssize_t n = vakkeep_gated([&] { return copy_file_range(in, &from, out, &to, kPiece, 0); });
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            return copy_through_buffer(in, from, out, to);
        if (n <= 0) return n == 0;
        if (g_progress) g_progress(static_cast<long long>(to));
    }
}

// Why a file could not be copied: "open: Permission denied".
std::string failure(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

// The directory dir, open for the run's files.
int place_dir(const std::string& dir, const char* tag) {
    if (const auto it = g_dirs.find(dir); it != g_dirs.end()) return it->second;
    const int fd = vakbe::open_directory(dir, tag, "copy directory");
    if (fd >= 0) g_dirs[dir] = fd;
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
    if (g_journal.is_open()) return;
    // A number another run has (nothing of this run bears it yet): another.
    for (int tries = 0; tries < 10; ++tries) {
        if (vakkeep_gated([&] { return g_journal.open(dir, g_run); })) {
            if (g_progress) g_progress(0);
            return;
        }
        if (errno != EEXIST) break;
        draw_run_number();
    }
    vakerr("%s: the run cannot make its journal, so a stop of the run could not be put right; nothing was "
           "written (\"%s\": %s)\n",
           subject_text.c_str(), dir.c_str(), failure("open").c_str());
}

// A write or sync of the journal failed: the run fails (it is never tried
// again).
[[noreturn]] void journal_failed(const std::string& subject_text) {
    vakerr("%s: the run cannot keep its journal: %s could not be written and synced: %s; nothing was written\n",
           subject_text.c_str(), vakjournal::quoted(g_journal.failed_path()).c_str(), std::strerror(errno));
}

// Lists entries of files in dir in the journal (made first where there is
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
            vakerr("%s: its directory %s takes no new file (%s), so no copy of it can be kept beside it; nothing "
                   "was written\n",
                   text.c_str(), vakjournal::quoted(dir).c_str(), std::strerror(errno));
        const int fd = place_dir(dir, tag);
        if (fd < 0 || fstat(t.fd, &t.st) != 0)
            vakerr("%s: no copy of it can be kept, so a stop of the run could not put it back; nothing was "
                   "written (%s)\n",
                   text.c_str(), failure(fd < 0 ? "open" : "fstat").c_str());
        ensure_journal(dir, text);
        entries.push_back({vakjournal::Entry::keep, t.real, 0, t.st.st_ino, static_cast<long long>(t.st.st_size),
                           static_cast<long long>(t.st.st_mtim.tv_sec) * 1000000000LL + t.st.st_mtim.tv_nsec});
        places.emplace_back(dir, fd);
    }
    if (entries.empty()) return;
    if (!vakkeep_gated([&] { return g_journal.add(entries, places); })) {
        if (g_journal.broken()) journal_failed(subject(files.front().what, files.front().name, tag));
        vakerr("%s: the run cannot note it in its journal: no file can be made in %s (%s); nothing was "
               "written\n",
               subject(files.front().what, files.front().name, tag).c_str(),
               vakjournal::quoted(vakjournal::dir_of(files.front().real)).c_str(), std::strerror(errno));
    }
}

// Copies t, listed, beside it: made as its partial copy with mode 0, given
// the file's bytes, time of change and mode, synced, and only then named as
// its copy. A failure fails the run (a stop removes the partial copy).
void copy_beside(const Target& t, const char* tag) {
    const int dir = place_dir(vakjournal::dir_of(t.real), tag);
    const std::string partial = vakjournal::leaf(vakjournal::partial_of(t.real, g_run)),
                      copy_name = vakjournal::leaf(vakjournal::copy_of(t.real, g_run));
    const int copy = vakkeep_gated(
        [&] { return vakbe::openat_retried(dir, partial, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0); });
    std::string why;
    if (copy < 0) {
        why = failure("open");
    } else {
        if (g_progress) g_progress(0);
        const struct timespec times[2] = {t.st.st_atim, t.st.st_mtim};
        struct stat st;
        if (!copy_bytes(t.fd, copy)) {
            why = failure("copy");
        } else if (fstat(copy, &st) != 0 || st.st_size != t.st.st_size) {
            errno = EIO;
            why = "copy: the file changed while it was copied";
        } else if (vakkeep_gated([&] { return futimens(copy, times); }) != 0) {
            why = failure("futimens");
        } else if (vakkeep_gated([&] { return fchmod(copy, t.st.st_mode & 07777); }) != 0) {
            why = failure("fchmod");
        } else if (vakkeep_gated([&] { return fsync(copy); }) != 0) {
            vakerr("%s: its copy %s could not be synced: %s; nothing was written\n",
                   subject(t.what, t.name, tag).c_str(),
                   vakjournal::quoted(vakjournal::partial_of(t.real, g_run)).c_str(),
                   std::strerror(errno));
        } else if (vakkeep_gated([&] {
                       return renameat2(dir, partial.c_str(), dir, copy_name.c_str(), RENAME_NOREPLACE);
                   }) != 0) {
            why = failure("rename");
        }
        close(copy);
    }
    if (!why.empty())
        vakerr("%s \"%s\" of tag %s: no copy of it can be kept, so a stop of the run could not put it back; nothing "
               "was written (beside \"%s\": %s)\n",
               t.what, t.name.c_str(), tag, t.real.c_str(), why.c_str());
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

// Notes full, a file the run created (dev, ino), in the journal after
// entries: a stop removes it from now on.
void note_created(const std::string& full, dev_t dev, ino_t ino, std::vector<vakjournal::Entry> entries,
                  const std::string& subject_text, const char* tag) {
    entries.push_back({vakjournal::Entry::created, full, dev, ino});
    journaled_or_refused(vakjournal::dir_of(full), entries, subject_text, tag);
}

// A file this run did not make, noted as one it created (listed first).
void adopt(const std::string& full, dev_t dev, ino_t ino, const std::string& subject_text, const char* tag) {
    if (!g_files.insert({dev, ino}).second) return;
    note_created(full, dev, ino, {{vakjournal::Entry::create, full}}, subject_text, tag);
}

// Lists a file the run created (st, open on fd) to be removed by a stop,
// notes it in the journal, gives it its mode and locks it for the run.
void list_created(const struct stat& st, int fd, const std::string& path, const char* what, const char* tag) {
    // The file this thread has just created under a listed name, mode 0.
    const bool listed = std::exchange(t_creating, false);
    char real[PATH_MAX];
    const std::string full = realpath(path.c_str(), real) ? real : real_of(path);
    if (!listed) {
        adopt(full, st.st_dev, st.st_ino, subject(what, path, tag), tag);
    } else if (g_files.insert({st.st_dev, st.st_ino}).second) {
        if (g_progress) g_progress(0);
        note_created(full, st.st_dev, st.st_ino, {}, subject(what, path, tag), tag);
        fchmod(fd, g_create_mode);
    }
    take_lock(st, fd, path, what, tag);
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
    for (const vakjournal::Noted* n = g_journal.noted(); n; n = n->next)
        if (const int fd = n->entry.kind == vakjournal::Entry::created ? place_dir(n->entry.dir, "") : -1;
            fd >= 0 && dirs.insert(fd).second && fsync(fd) != 0)
            return vakjournal::quoted(n->entry.dir) + " could not be synced: " + std::strerror(errno);
    return {};
}

// The good end, once every signal is held, the outputs are synced and the
// run committed: the copies removed, their directories synced, then the
// links and the journal. Where that was cut short, the committed journal is
// left for the next run to finish the clean-up, said in one line.
void clean_up() {
    if (!g_journal.is_open()) return;
    removal_step(0);
    const vakjournal::Outcome o = vakjournal::play(g_journal.noted(), g_journal.path(), true, nullptr, g_removal);
    if (o.failed()) {
        char said[2 * PATH_MAX + 256];
        vakjournal::describe(o, said, sizeof said);
        say(("the run finished and its outputs are committed, but " +
             (o.what == vakjournal::Outcome::cannot_sync
                  ? "a directory of its copies could not be synced (" + vakjournal::quoted(*o.path) + ": " +
                        std::strerror(o.err) + ")"
                  : "its clean-up was cut short (" + std::string(said) + ")") +
             ": the next run finishes its clean-up from its journal " + vakjournal::quoted(g_journal.path()) + "\n")
                .c_str());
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
    std::set<std::string> dirs;
    for (const Target& t : files) {
        copy_beside(t, tag);
        close(t.fd);
        dirs.insert(vakjournal::dir_of(t.real));
    }
    for (const std::string& dir : dirs)
        if (vakkeep_gated([&] { return fsync(place_dir(dir, tag)); }) != 0)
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
    check_left(name, what, tag);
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
    journaled_or_refused(vakjournal::dir_of(full), {{vakjournal::Entry::create, full}}, text, tag);
    t_creating = true;
    return 0;
}

void vakkeep_not_created() { t_creating = false; }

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
    clean_up();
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
    ThreadGates* w = this_writer();
    w->in_flight.fetch_add(1);
    if (stop_begun()) {
        w->in_flight.store(0);
        park();
    }
}

vakkeep_gate::~vakkeep_gate() { t_writer->in_flight.fetch_sub(1); }

void vakkeep_on_copy_progress(void (*progress)(long long copied)) { g_progress = progress; }

void vakkeep_on_removal(void (*step)(int removed)) { g_removal = step; }

#include "vak_keep.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "guarded_exit.h"
#include "vak_backend.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace {

// One file kept: at a stop, path is put back from copy by rename, or removed
// when there is no copy (the run created it, or it did not exist). A record
// is listed as soon as its copy exists, before the copy is complete: a stop
// then only removes the copy.
struct Kept {
    std::string path;
    std::string copy;
    std::atomic<bool> complete{false};
    Kept* next = nullptr;
};

// The list is read by a stop (signal handlers included) without a lock;
// whoever takes it (a stop, or the run's good end) owns it.
std::atomic<Kept*> g_kept{nullptr};
// 1 once a stop or the good end has begun.
std::atomic<int> g_ending{0};

std::mutex g_keeping;
// Tags kept, true once their data files are.
std::map<std::string, bool> g_tags;
bool g_armed = false;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kNsignals = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_before[kNsignals];
bool g_caught[kNsignals];

// The records a stop took: kept reachable to the end of the process (a
// signal handler frees nothing).
std::atomic<Kept*> g_put_back{nullptr};

void put_back(Kept* list) {
    g_put_back.store(list);
    for (Kept* k = list; k; k = k->next) {
        if (!k->copy.empty() && k->complete.load()) {
            rename(k->copy.c_str(), k->path.c_str());
            continue;
        }
        const std::string& gone = k->copy.empty() ? k->path : k->copy;
        struct stat st;
        if (lstat(gone.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(gone.c_str());
    }
}

void on_signal(int sig) {
    const int saved = errno;
    int idle = 0;
    if (g_ending.compare_exchange_strong(idle, 1)) {
        put_back(g_kept.exchange(nullptr));
        // Ends as it would have without this handler.
        for (int i = 0; i < kNsignals; ++i)
            if (kSignals[i] == sig) sigaction(sig, &g_before[i], nullptr);
        raise(sig);
    }
    errno = saved;
}

// Once per run, before the first copy.
void arm() {
    if (g_armed) return;
    g_armed = true;
    g_ending.store(0);
    static std::once_flag once;
    std::call_once(once, [] {
        core::add_failure_cleanup(vakkeep_restore);
        std::atexit(vakkeep_release);
    });
    struct sigaction act {};
    act.sa_handler = on_signal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    for (int s : kSignals) sigaddset(&act.sa_mask, s);
    for (int i = 0; i < kNsignals; ++i) {
        // A signal the run was started to ignore stays ignored.
        sigaction(kSignals[i], nullptr, &g_before[i]);
        g_caught[i] = g_before[i].sa_handler != SIG_IGN;
        if (g_caught[i]) sigaction(kSignals[i], &act, nullptr);
    }
}

void disarm() {
    for (int i = 0; i < kNsignals; ++i)
        if (g_caught[i]) sigaction(kSignals[i], &g_before[i], nullptr);
    g_armed = false;
}

Kept* listed(std::string path, std::string copy) {
    auto* k = new Kept;
    k->path = std::move(path);
    k->copy = std::move(copy);
    k->next = g_kept.load();
    g_kept.store(k);
    return k;
}

// Copies the bytes of in to out; false with errno set on a failure.
bool copy_bytes(int in, int out) {
    for (;;) {
        const ssize_t n = copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return true;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
        break;
    }
    // File systems without copy_file_range: through a buffer, from where it
    // stopped.
    std::vector<char> buf(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = read(in, buf.data(), buf.size());
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                return false;
            }
            done += w;
        }
    }
}

[[noreturn]] void cannot_keep(const char* call, const std::string& name, const char* what, const char* tag) {
    vak_syserr(call);
    vakerr("%s \"%s\" of tag %s: no copy of it can be kept beside it, so a stop of the run could not "
           "put it back; nothing was written\n",
           what, name.c_str(), tag);
}

void keep_file(const std::string& name, const char* what, const char* tag) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        if (errno != ENOENT) cannot_keep("stat", name, what, tag);
        listed(name, "");
        return;
    }
    if (!S_ISREG(st.st_mode)) return;
    char real[PATH_MAX];
    if (!realpath(name.c_str(), real)) cannot_keep("realpath", name, what, tag);
    if (vakstr_created(name)) {
        listed(real, "");
        return;
    }
    const std::string copy_what = std::string(what) + " copy";
    const vakbe::NewFile f = vakbe::create_new_file(std::string(real) + ".before-run.", "", tag, copy_what.c_str());
    if (f.fd < 0) cannot_keep("open", name, what, tag);
    Kept* k = listed(real, f.name);
    const int in = open(real, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) cannot_keep("open", name, what, tag);
    const bool copied = copy_bytes(in, f.fd);
    close(in);
    if (!copied) cannot_keep("copy", name, what, tag);
    if (fchmod(f.fd, st.st_mode & 07777) != 0) cannot_keep("fchmod", name, what, tag);
    if (close(f.fd) != 0) cannot_keep("close", name, what, tag);
    k->complete.store(true);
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
    for (const auto& [name, what] : vakstr_file_names(info)) {
        const bool history = std::strcmp(what, "history") == 0;
        if (history ? first : data) keep_file(name, what, tag);
    }
    if (data) kept->second = true;
}

void vakkeep_release() {
    std::lock_guard<std::mutex> lock(g_keeping);
    if (!g_armed) return;
    disarm();
    int idle = 0;
    if (!g_ending.compare_exchange_strong(idle, 1)) return;
    for (Kept* k = g_kept.exchange(nullptr); k;) {
        if (!k->copy.empty()) unlink(k->copy.c_str());
        Kept* next = k->next;
        delete k;
        k = next;
    }
    g_tags.clear();
}

void vakkeep_restore() {
    int idle = 0;
    if (g_ending.compare_exchange_strong(idle, 1)) put_back(g_kept.exchange(nullptr));
}

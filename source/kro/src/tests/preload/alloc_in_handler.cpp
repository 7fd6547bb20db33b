// Preloaded into a program by the tests (LD_PRELOAD), before kill_at_call:
// an allocation made while a signal handler of the program runs aborts the
// process with one line on standard error. Handlers installed by sigaction
// or signal run through a trampoline that marks the thread as in a handler;
// malloc, calloc, realloc, free and the aligned forms (operator new and
// delete reach them) then write the line and abort, by SIGABRT's default
// action whatever handler the program gave it. With WEMVA_HANDLED_TO set,
// the module appends to that file "allocator trapped" as the program starts
// (or "allocator not trapped", where another malloc comes first, such as a
// sanitizer's), and the trampoline "handler SIG" as a handler begins: the
// proof that the trap was set in the run a test checks.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {

// The signal whose handler the thread runs (0: none). Initial-exec: reading
// it allocates nothing.
[[gnu::tls_model("initial-exec")]] thread_local int t_in_handler = 0;

// The program's handler of each signal, as it gave it: one of the two forms.
std::atomic<void (*)(int, siginfo_t*, void*)> g_handler[NSIG];
std::atomic<void (*)(int)> g_plain[NSIG];
std::atomic<bool> g_siginfo[NSIG];

// A line appended to the file WEMVA_HANDLED_TO, if set.
void note(const char* line, int n) {
    const char* to = std::getenv("WEMVA_HANDLED_TO");
    if (!to || !*to) return;
    const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, to, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd < 0) return;
    syscall(SYS_write, fd, line, static_cast<size_t>(n));
    syscall(SYS_close, fd);
}

void note_handler(int sig) {
    char line[32];
    note(line, snprintf(line, sizeof line, "handler %d\n", sig));
}

// Whether the program's malloc is this module's.
[[gnu::constructor]] void check_trap() {
    Dl_info program{}, mine{};
    const bool trapped = dladdr(dlsym(RTLD_DEFAULT, "malloc"), &program) != 0 &&
                         dladdr(reinterpret_cast<void*>(&check_trap), &mine) != 0 &&
                         std::strcmp(program.dli_fname, mine.dli_fname) == 0;
    const char* line = trapped ? "allocator trapped\n" : "allocator not trapped\n";
    note(line, static_cast<int>(std::strlen(line)));
}

void trampoline(int sig, siginfo_t* info, void* context) {
    const int outer = t_in_handler;
    const int saved = errno;
    note_handler(sig);
    errno = saved;
    t_in_handler = sig;
    if (g_siginfo[sig].load()) g_handler[sig].load()(sig, info, context);
    else g_plain[sig].load()(sig);
    t_in_handler = outer;
}

// In a handler: the line, then SIGABRT by its default action.
void refuse(const char* what) {
    if (!t_in_handler) return;
    char line[128];
    const int n = snprintf(line, sizeof line, "alloc_in_handler: %s in the handler of signal %d\n", what, t_in_handler);
    syscall(SYS_write, 2, line, static_cast<size_t>(n));
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    using fn = int (*)(int, const struct sigaction*, struct sigaction*);
    static const auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sigaction"));
    real(SIGABRT, &dfl, nullptr);
    abort();
}

bool handled(void (*h)(int)) { return h != SIG_DFL && h != SIG_IGN && h != SIG_ERR; }

}  // namespace

extern "C" {

int sigaction(int sig, const struct sigaction* act, struct sigaction* old) {
    using fn = int (*)(int, const struct sigaction*, struct sigaction*);
    static const auto real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sigaction"));
    if (sig <= 0 || sig >= NSIG) return real(sig, act, old);
    struct sigaction mine;
    const struct sigaction* given = act;
    const auto before = g_handler[sig].load();
    const auto before_plain = g_plain[sig].load();
    const bool before_info = g_siginfo[sig].load();
    if (act && handled(act->sa_handler)) {
        mine = *act;
        mine.sa_sigaction = trampoline;
        mine.sa_flags |= SA_SIGINFO;
        g_siginfo[sig].store((act->sa_flags & SA_SIGINFO) != 0);
        g_handler[sig].store(act->sa_sigaction);
        g_plain[sig].store(act->sa_handler);
        given = &mine;
    }
    const int r = real(sig, given, old);
    // The program sees its own handler, never the trampoline.
    if (r == 0 && old && (old->sa_flags & SA_SIGINFO) && old->sa_sigaction == trampoline) {
        if (before_info) {
            old->sa_sigaction = before;
        } else {
            old->sa_flags &= ~SA_SIGINFO;
            old->sa_handler = before_plain;
        }
    }
    return r;
}

sighandler_t signal(int sig, sighandler_t handler) {
    struct sigaction act {}, old {};
    act.sa_handler = handler;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    if (sigaction(sig, &act, &old) != 0) return SIG_ERR;
    return old.sa_handler;
}

void* malloc(size_t n) {
    refuse("malloc");
    return __libc_malloc(n);
}

void* calloc(size_t k, size_t n) {
    refuse("calloc");
    return __libc_calloc(k, n);
}

void* realloc(void* p, size_t n) {
    refuse("realloc");
    return __libc_realloc(p, n);
}

void free(void* p) {
    refuse("free");
    __libc_free(p);
}

void* aligned_alloc(size_t align, size_t n) {
    refuse("aligned_alloc");
    return __libc_memalign(align, n);
}

void* memalign(size_t align, size_t n) {
    refuse("memalign");
    return __libc_memalign(align, n);
}

int posix_memalign(void** p, size_t align, size_t n) {
    refuse("posix_memalign");
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    void* got = __libc_memalign(align, n);
    if (!got) return ENOMEM;
    *p = got;
    return 0;
}
}

#include "vak_start.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "guarded_exit.h"
#include "keep_1_sys.h"
#include "vak_backend.h"
#include "vak_jobstatus.h"

int vakxargc = 0;
char** vakxargv = nullptr;

namespace {

constexpr int kWordMax = 255;

std::string vformat(const char* format, va_list ap) {
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap2);
    va_end(ap2);
    if (n <= 0) return std::string();
    std::string s(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(s.data(), s.size() + 1, format, ap);
    return s;
}

// The command line as NUL-separated words.
std::string read_cmdline() {
    std::string text;
    std::FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// One word without trailing blanks and NULs. A longer word than 255
// characters is refused: cut, it would name another file. The program's
// own name (word 0) that is longer, a program under a deep directory, is
// its last component: what names files and titles histories.
char* make_word(const char* arg, std::size_t len, bool program) {
    std::size_t n = len;
    while (n > 0 && (arg[n - 1] == ' ' || arg[n - 1] == '\0')) --n;
    if (program && n > static_cast<std::size_t>(kWordMax)) {
        std::string_view whole(arg, n);
        std::size_t slash = whole.rfind('/');
        if (slash != std::string_view::npos) {
            arg += slash + 1;
            n -= slash + 1;
        }
    }
    if (n > static_cast<std::size_t>(kWordMax))
        vakerr("command-line word of %zu characters is longer than %d: %.*s...; give it in a parameter file"
               " read by par=FILE, where a value may be longer\n",
               n, kWordMax, 40, arg);
    char* w = static_cast<char*>(std::calloc(n + 1, 1));
    if (!w) return nullptr;
    std::memcpy(w, arg, n);
    return w;
}

// Set while this thread sends the "error" message, so that a fatal error met
// on the way does not try to send again.
thread_local bool t_sending_error = false;
std::mutex g_error_send;

// Set once standard output has carried a history or data: messages then go
// to standard error only, never into the data stream.
std::atomic<bool> g_stdout_is_data{false};

}  // namespace

void vak_syserr(const char* prefix) {
    int e = errno;
    std::fprintf(stderr, "%s: %s\n", prefix, std::strerror(e));
}

void initpar(int argc, char** argv) {
    // A reader of a pipe or socket that went away then fails the write, which
    // is reported, instead of ending the process without a word.
    std::signal(SIGPIPE, SIG_IGN);
    vakxargc = argc;
    vakxargv = argv;
}

namespace {

// Stores the words, each without trailing blanks and NULs, as the argument
// vector; no word at all gives one empty word.
void store_words(std::vector<std::pair<const char*, std::size_t>> args) {
    if (args.empty()) args.emplace_back("", 0);
    std::size_t n = args.size() - 1;
    char** v = static_cast<char**>(std::calloc(n + 2, sizeof(char*)));
    if (!v) vakerr("finitpar: calloc failed\n");
    for (std::size_t i = 0; i <= n; ++i) {
        v[i] = make_word(args[i].first, args[i].second, i == 0);
        if (!v[i]) vakerr("finitpar: calloc failed\n");
    }
    initpar(static_cast<int>(n + 1), v);
}

}  // namespace

void finitpar() {
    std::string text = read_cmdline();
    std::vector<std::pair<const char*, std::size_t>> args;
    for (std::size_t p = 0; p < text.size();) {
        std::size_t e = text.find('\0', p);
        if (e == std::string::npos) e = text.size();
        args.emplace_back(text.data() + p, e - p);
        p = e + 1;
    }
    store_words(std::move(args));
}

void finitpar(int argc, char* const* argv) {
    std::vector<std::pair<const char*, std::size_t>> args;
    for (int i = 0; argv && i < argc && argv[i]; ++i) args.emplace_back(argv[i], std::strlen(argv[i]));
    store_words(std::move(args));
}

extern "C" void initpar_() {
    // A file-size limit then fails the write, which reports it, instead of
    // ending the process without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    finitpar();
}

void initpar_main(int argc, char* const* argv) {
    std::signal(SIGXFSZ, SIG_IGN);
    finitpar(argc, argv);
}

int vakarg(int iarg, char* arg) {
    if (!vakxargv || iarg < 0 || iarg >= vakxargc) return 1;
    std::strcpy(arg, vakxargv[iarg]);
    return 0;
}

int vak_prog(char* arg) {
    const char* w = (vakxargv && vakxargc > 0 && vakxargv[0]) ? vakxargv[0] : "";
    const char* s = std::strrchr(w, '/');
    std::strcpy(arg, s ? s + 1 : w);
    return 0;
}

int noieeeinterupt() { return 0; }

void vakerr(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string msg = vformat(format, ap);
    va_end(ap);
    if (!t_sending_error) {
        std::lock_guard<std::mutex> lock(g_error_send);
        t_sending_error = true;
        vak_err_prog();
        t_sending_error = false;
    }
    core::guarded_exit(core::kExitFatal, [&msg] {
        const char* prog = (vakxargv && vakxargc > 0 && vakxargv[0]) ? vakxargv[0] : nullptr;
        if (prog) std::fprintf(stderr, "%s: ", prog);
        std::fwrite(msg.data(), 1, msg.size(), stderr);
        std::fflush(stderr);
        if (g_stdout_is_data.load()) return;
        if (prog) std::fprintf(stdout, "%s: ", prog);
        std::fwrite(msg.data(), 1, msg.size(), stdout);
        std::fflush(stdout);
    });
}

namespace {

// The keeping's fatal errors end the run as vakerr does.
[[noreturn]] void keep_fatal(const char* line) { vakerr("%s\n", line); }
const struct KeepFatal {
    KeepFatal() { vaksys::on_fatal(keep_fatal); }
} g_keep_fatal;

}  // namespace

int vakwarn(int warn, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string msg = vformat(format, ap);
    va_end(ap);
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
    if (!g_stdout_is_data.load()) {
        std::fwrite(msg.data(), 1, msg.size(), stdout);
        std::fflush(stdout);
    }
    return warn;
}

void vak_stdout_is_data() { g_stdout_is_data.store(true); }

void erexit(const char* message) { vakerr("%s\n", message ? message : ""); }

void vak_assert_fail(const char* cond, const char* file, int line) {
    const char* prog = (vakxargv && vakxargc > 0 && vakxargv[0]) ? vakxargv[0] : "";
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s:%d: Assertion `%s' failed.\n", prog, file, line, cond);
    std::fflush(stderr);
    std::abort();
}

void* alloc(std::int64_t size) {
    void* p = nullptr;
    if (size >= 0 && static_cast<std::uint64_t>(size) <= SIZE_MAX)
        p = std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1);
    if (!p) vakerr("alloc(vak):can't allocate %lld bytes\n", static_cast<long long>(size));
    return p;
}

void alloc_failed(const char* what, long double bytes) {
    vakerr("alloc(vak):can't allocate %.0Lf bytes for %s\n", bytes, what);
}

void* fsbrk(std::int64_t count) {
    if (count == 0) return nullptr;
    void* p = nullptr;
    if (count > 0 && static_cast<std::uint64_t>(count) <= SIZE_MAX)
        p = std::malloc(static_cast<std::size_t>(count));
    else
        errno = ENOMEM;
    if (!p) {
        vak_syserr("fsbrk");
        vakerr("unable to allocate %lld bytes\n", static_cast<long long>(count));
    }
    return p;
}

std::int64_t fortalloc(const void* base, std::int64_t len) {
    if (len < 0 || len > INT64_MAX - 7)
        vakerr("fortalloc: can't allocate %lld bytes\n", static_cast<long long>(len));
    void* p = alloc((len + 7) / 8 * 8);
    // Unsigned difference, read back as signed: the block may lie below base.
    const std::uint64_t diff = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) -
                               static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(base));
    return static_cast<std::int64_t>(diff) + 1;
}

int fortfree(void* block) {
    std::free(block);
    return 0;
}

std::int64_t vakloc(const void* address) {
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(address));
}

int file(const char* name, int mode) {
    // Writing takes the library's checked walk of the links on the way; the
    // descriptor is handed over as open() gives it (kept across exec).
    auto open_rw = [name](int flags) {
        const vakbe::Opened r = vakbe::open_file(name, flags, nullptr, "file");
        if (r.fd < 0) return -1;
        if (r.truncate_pending && ftruncate(r.fd, 0) != 0) {
            const int e = errno;
            close(r.fd);
            errno = e;
            return -1;
        }
        fcntl(r.fd, F_SETFD, 0);
        return r.fd;
    };
    int fd;
    switch (mode) {
        case 0:
            fd = open(name, O_RDONLY);
            if (fd < 0) {
                vak_syserr("file()");
                vakerr("file() can't open file %s\n", name);
            }
            return fd;
        case 2:
            fd = open_rw(O_RDWR);
            if (fd >= 0) return fd;
            [[fallthrough]];
        case 1:
            fd = open_rw(O_WRONLY | O_CREAT | O_TRUNC);
            if (fd < 0) {
                vak_syserr("file()");
                vakerr("file() can't create file %s\n", name);
            }
            if (close(fd) != 0) {
                vak_syserr("file()");
                vakerr("file() unable to close file %s\n", name);
            }
            fd = open_rw(O_RDWR);
            if (fd < 0) {
                vak_syserr("file()");
                vakerr("file() unable to open file %s\n", name);
            }
            return fd;
        default:
            return 0;
    }
}

std::int64_t fsize(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

int isclosed(std::FILE* stream) {
    if (!stream) return 1;
    struct stat st;
    return fstat(fileno(stream), &st) != 0 ? 1 : 0;
}

int fdordinary(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

std::string read_opened_file(int fd, const char* name, const char* what) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        vakerr("%s %s is not a regular file\n", what, name);
    }
    auto too_large = [&] {
        close(fd);
        vakerr("%s %s is larger than %lld MiB\n", what, name,
               static_cast<long long>(kMaxNamedFileBytes >> 20));
    };
    if (st.st_size > kMaxNamedFileBytes) too_large();
    // Read to the end, not to the size seen: the file may have grown since.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == text.size()) {
            if (got > static_cast<std::size_t>(kMaxNamedFileBytes)) too_large();
            text.resize(std::min(2 * got, static_cast<std::size_t>(kMaxNamedFileBytes) + 1));
        }
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            vak_syserr("read_named_file()");
            close(fd);
            vakerr("%s %s cannot be read\n", what, name);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    if (got > static_cast<std::size_t>(kMaxNamedFileBytes)) too_large();
    text.resize(got);
    return text;
}

void refuse_nul(std::string_view text, const std::string& about) {
    const std::size_t p = text.find('\0');
    if (p != std::string_view::npos && p > 0 && text[p - 1] != '\n')
        vakerr("%s holds a NUL byte within a line\n", about.c_str());
}

int isordinary(const char* name) {
    struct stat st;
    if (!name || stat(name, &st) != 0) return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}

int isapipe(int fd) {
    errno = 0;
    if (lseek(fd, 0, SEEK_CUR) == static_cast<off_t>(-1) && errno == ESPIPE) return 1;
    return 0;
}

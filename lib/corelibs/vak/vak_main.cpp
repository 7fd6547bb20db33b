/*
 * Wraps a program's job in the common start-up and shut-down, and turns failed allocations into
 * one fatal message. run_program catches those thrown on its own thread; a terminate handler
 * catches those that leave another thread, where no catch here could reach them. The rest sets the
 * floating-point mode and finds the documentation file.
 */
#include "vak_main.h"

#include <climits>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "guarded_exit.h"
#include "vak.h"
#include "vak_start.h"
#include "vak_surface.h"

namespace vak_main {

namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr unsigned kFtzDaz = 0x8040;  // MXCSR: flush to zero (bit 15), denormals are zero (bit 6)
#elif defined(__aarch64__)
constexpr unsigned long kFz = 1ul << 24;  // FPCR.FZ
#endif

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string executable_dir() {
    char buf[PATH_MAX + 1];
    // readlink adds no terminating zero, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return std::string();
    std::string p(buf, static_cast<std::size_t>(n));
    std::size_t s = p.rfind('/');
    return s == std::string::npos ? std::string() : p.substr(0, s);
}

void add_word(const char* word) {
    std::string_view w(word);
    getch_add_string_(w.data(), static_cast<std::uint32_t>(w.size()));
}

// An allocation that failed: std::bad_alloc, or std::length_error for a size
// beyond what a container can hold.
[[noreturn]] void allocation_failed(const std::exception& x) {
    vakerr("cannot allocate memory: %s\n", x.what());
}

// The handler that was in place before on_terminate; it gets what on_terminate does not deal with
// itself.
std::terminate_handler g_previous_terminate = nullptr;

// An exception that leaves a thread of the job ends the process here.
[[noreturn]] void on_terminate() {
    try {
        // Rethrowing is the way to learn the type. terminate can also be called with no exception
        // under way; the pointer is then null and control falls through to the previous handler.
        if (std::exception_ptr e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::bad_alloc& x) {
        allocation_failed(x);
    } catch (const std::length_error& x) {
        allocation_failed(x);
    } catch (...) {
    }
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

}  // namespace

void set_flush_to_zero() {
#if defined(__x86_64__) || defined(__i386__)
    // The bits are added to the current value, so rounding mode and exception masks stay as they
    // are.
    _mm_setcsr(_mm_getcsr() | kFtzDaz);
#elif defined(__aarch64__)
    unsigned long fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= kFz;
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
}

bool flush_to_zero_is_set() {
#if defined(__x86_64__) || defined(__i386__)
    // Both bits must be set: 0x8000 and 0x40 make 0x8040, and one of them alone gives false.
    return (_mm_getcsr() & kFtzDaz) == kFtzDaz;
#elif defined(__aarch64__)
    unsigned long fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & kFz) != 0;
#else
    return false;
#endif
}

std::string program_doc_path(std::string_view doc_name, std::string_view build_path) {
    std::string dir = executable_dir();
    if (!dir.empty()) {
        std::string beside = dir + "/" + std::string(doc_name);
        if (exists(beside)) return beside;
        std::string installed = dir + "/../share/wemva/doc/" + std::string(doc_name);
        if (exists(installed)) return installed;
    }
#ifdef WEMVA_INSTALL_DOC_DIR
    // Reached when the executable's directory gave nothing. A build path that exists wins over the
    // install prefix, and it is also the answer when no file is found at all.
    if (!exists(std::string(build_path))) {
        std::string installed = WEMVA_INSTALL_DOC_DIR "/" + std::string(doc_name);
        if (exists(installed)) return installed;
    }
#endif
    return std::string(build_path);
}

int run_program(int argc, char** argv, const std::string& doc_source,
                const std::function<void()>& job) {
    // Done first because threads take over the mode of the thread that creates them.
    set_flush_to_zero();
    core::end_by_signals_after_cleanups();
    // On a second call set_terminate returns on_terminate itself. Storing that would make the
    // handler call itself without end.
    if (std::terminate_handler h = std::set_terminate(on_terminate); h != on_terminate)
        g_previous_terminate = h;
    try {
        vak::vak_init(argc, argv, doc_source);
        add_word("head=/dev/null");
        add_word("noheader=y");
        vak::set_no_putch();
        vak_begin_prog_();
        job();
        // Not reached when the job throws: control then goes to a handler below or out of this
        // function.
        vak_end_prog_();
    } catch (const std::bad_alloc& x) {
        allocation_failed(x);
    } catch (const std::length_error& x) {
        allocation_failed(x);
    }
    return 0;
}

}  // namespace vak_main

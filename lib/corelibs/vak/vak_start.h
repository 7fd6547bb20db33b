// Library start-up: the argument vector, the fatal and warning paths, memory
// blocks and small file utilities.
#pragma once

#include <cstdint>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

// The argument vector: vakxargc words (program name first), vakxargv[vakxargc]
// is null. 0 and null until the vector is set; written once, never freed.
extern int vakxargc;
extern char** vakxargv;

// Rebuilds the argument vector from the process's command line (trailing
// blanks and NULs removed; a longer word than 255 characters is fatal) and
// stores it. Ignores SIGXFSZ first, so a file-size limit fails the write.
// The start-up of callers that have no argument vector of their own.
extern "C" void initpar_();
void finitpar();
// The same from the words of main (argc words of argv): the programs' start-up,
// which needs no /proc.
void initpar_main(int argc, char* const* argv);
void finitpar(int argc, char* const* argv);
// Stores argc and argv as the argument vector (no copy). Ignores SIGPIPE, so
// a write to a reader that went away fails and is reported.
void initpar(int argc, char** argv);

// Copies word iarg (0 = program name) with its NUL into arg; 1 when iarg is out
// of range (arg untouched), else 0.
int vakarg(int iarg, char* arg);
// Copies the base name of word 0 into arg; returns 0.
int vak_prog(char* arg);
// No effect; returns 0.
int noieeeinterupt();

// Fatal error: "error" job-status message, "prog: " + message on standard
// error, the same on standard output (unless it carries a data set), exit
// status 23. Adds no newline.
[[noreturn]] void vakerr(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Warning: the message on standard error, then on standard output (unless it
// carries a data set); returns warn.
int vakwarn(int warn, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Marks standard output as carrying a history or data: from then on vakerr and
// vakwarn print on standard error only.
void vak_stdout_is_data();
// vakerr("%s\n", message).
[[noreturn]] void erexit(const char* message);

// A violated precondition of the library: reports the condition and aborts.
[[noreturn]] void vak_assert_fail(const char* cond, const char* file, int line);
#define VAK_REQUIRE(c) ((c) ? (void)0 : vak_assert_fail(#c, __FILE__, __LINE__))

// A new block of size bytes; fatal when none is available.
void* alloc(std::int64_t size);
// Null for a count of 0, else a new block; fatal when none is available.
void* fsbrk(std::int64_t count);
// A new block of len bytes rounded up to a multiple of 8; returns the index
// of its first byte counted from base, from 1 (the block's address minus
// base, plus 1), as a 64-bit integer. A negative length or memory that
// cannot be had is fatal.
std::int64_t fortalloc(const void* base, std::int64_t len);
// Frees a block of fortalloc; returns 0.
int fortfree(void* block);
// The address as a 64-bit integer.
std::int64_t vakloc(const void* address);

// Fatal: bytes (may exceed any integer type) for what cannot be allocated.
[[noreturn]] void alloc_failed(const char* what, long double bytes);
// a.resize(n...); memory that cannot be had is fatal, naming what the array
// is for and its size in bytes.
template <class A, class... I>
void alloc_array(A& a, const char* what, I... n) {
    try {
        a.resize(n...);
        return;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    long double bytes = sizeof(typename A::value_type);
    ((bytes *= static_cast<long double>(n > 0 ? n : 0)), ...);
    alloc_failed(what, bytes);
}

// Opens name: mode 0 read, 1 create (0664) then read-write, 2 read-write or as
// 1 when that fails; any other mode returns 0. Failures are fatal.
int file(const char* name, int mode);
// Size of the open file, -1 when its status cannot be read.
std::int64_t fsize(int fd);
// 1 when the stream's descriptor no longer refers to an open file.
int isclosed(std::FILE* stream);
// 1 for a regular file, else 0.
int fdordinary(int fd);
int isordinary(const char* name);
// 1 when fd cannot seek (pipe, socket, ...), else 0.
int isapipe(int fd);

// Largest file read because a name given to the library says so (a par file,
// a ".datapath" file); histories have the same bound.
inline constexpr std::int64_t kMaxNamedFileBytes = std::int64_t{64} << 20;
// The whole text of file name, opened without waiting on fd (a FIFO cannot
// hold the run), which is closed. Fatal, naming what and the file, when it is
// not a regular file, holds more than kMaxNamedFileBytes bytes or cannot be
// read.
std::string read_opened_file(int fd, const char* name, const char* what);
// Fatal, naming about ("par file p"), when text holds a NUL byte within a
// line: the scanner reads C text, which ends at the NUL, so a value there (a
// name) would be cut short and name another file. A NUL at the start of a
// line ends the text and cuts nothing.
void refuse_nul(std::string_view text, const std::string& about);

// Prints "prefix: <system error text>" on standard error.
void vak_syserr(const char* prefix);

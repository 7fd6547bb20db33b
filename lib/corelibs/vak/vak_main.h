// The common start-up and shut-down of the programs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vak_main {

// Denormal results and operands flushed to zero on the calling thread; threads
// created afterwards inherit the mode.
void set_flush_to_zero();
// True when flush-to-zero and denormals-are-zero are set on this thread.
bool flush_to_zero_is_set();

// The documentation source of a program: the file doc_name beside the
// executable, else in ../share/wemva/doc/ from it, else build_path (the file
// in the source tree) when it exists, else the file in the install prefix's
// share/wemva/doc/ (an installed program without /proc).
std::string program_doc_path(std::string_view doc_name, std::string_view build_path);

// Flush-to-zero; the signals that end the process run the signal cleanups
// first (core::end_by_signals_after_cleanups); library start-up with the
// words of main (argc, argv) and the documentation source; the words
// "head=/dev/null" and "noheader=y" added to the parameters; the echo of
// parameters off; the start hook; the job; the end hook. Returns status 0.
// An allocation failure (std::bad_alloc, std::length_error) that escapes the
// job, or any thread of it, is fatal: "cannot allocate memory: " and its text,
// status 23.
int run_program(int argc, char** argv, const std::string& doc_source,
                const std::function<void()>& job);

}  // namespace vak_main

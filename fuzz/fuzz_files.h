// Pieces of the fuzz targets that open data sets: a private directory that is
// the current directory during an input, inputs cut into the files of a data set, the
// command-line words of one input, and the closing of every tag afterwards.
// Pipelines and connections are cut off at link time (fuzz_sandbox.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"

namespace fuzz {

// The private directory is the current directory while one of these lives
// (libFuzzer's own files stay where it was started).
struct InPrivateDir {
    InPrivateDir();
    ~InPrivateDir();
};

// The input's sections, separated by lines "%%".
std::vector<std::string> sections(const std::uint8_t* data, std::size_t size, std::size_t count);

// Writes text into file name of the private directory.
void put_file(const char* name, const std::string& text);

// Stores each line of text as a command-line word (after the words are
// emptied), leaving out lines that would name a pipeline or socket (a
// trusted source may), then the fixed words, which win.
void set_words(const std::string& text, const std::vector<std::string>& fixed);

// Closes every tag the input opened, whatever state a fatal end left it in.
void close_all_tags();

// What one input leaves behind, undone when it ends: its tags closed, its
// command-line words emptied, what it stored in the parameter store released.
struct InputScope {
    StoreMark store;
    ClearWords clear;
    ~InputScope() { close_all_tags(); }
};

}  // namespace fuzz

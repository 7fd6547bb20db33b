// Shared pieces of the fuzz targets (the library is started by
// fuzz_start.cpp): inputs that would open files or connect left out, and typed lookups into destinations
// exactly as large as their room.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vak_par.h"

namespace fuzz {

// "par" names a parameter file to read; an end-of-text byte ends a history
// and brings the hand-over line of a piped writer (a connection).
inline bool opens_something(std::string_view text) {
    return text.find("par") != std::string_view::npos || text.find('\x04') != std::string_view::npos;
}

// Every name defined in table q.
inline std::vector<std::string> names(hash_queue q, int qlen) {
    std::vector<std::string> out;
    for (int i = 0; q && i < qlen; ++i)
        for (const hash_item* e = q[i]; e; e = e->next) out.emplace_back(e->tag, static_cast<std::size_t>(e->tlen));
    return out;
}

using Lookup = std::function<int(const char* name, const char* type, void* dst, std::size_t room)>;

// Looks name up with every conversion type, alone and among synonyms, into
// a destination of room elements.
inline void lookup_all(const Lookup& look, const std::string& name, std::size_t room) {
    static const std::pair<const char*, std::size_t> types[] = {
        {"1", 4}, {"l", 4}, {"d", 4}, {"i", 4}, {"f", 4}, {"r", 4}, {"g", 8}, {"m", 8}, {"s", 1}};
    const std::string synonyms = "none_here " + name + " other";
    for (const auto& [type, width] : types) {
        std::vector<unsigned char> dst(room * width);
        look(name.c_str(), type, dst.data(), room);
        look(synonyms.c_str(), type, dst.data(), room);
    }
}

// Frees a table when the input is done, fatal end or not.
struct FreeQueue {
    hash_queue& q;
    ~FreeQueue() { std::free(q); }
};

// Releases the names and values the input stored into any table when the
// input is done; its tables must be gone by then (declare it first).
struct StoreMark {
    std::size_t mark = getpar_store_mark();
    ~StoreMark() { getpar_store_release(mark); }
};

// Empties the command-line table when the input is done.
struct ClearWords {
    ~ClearWords() { std::fill(std::begin(getch_queue), std::end(getch_queue), nullptr); }
};

// A fatal end of the library on this input (see fuzz_start.cpp).
struct Fatal {
    int status;
};

// Runs one input's body; a fatal end is a refusal, not a finding. The
// scanner's input stack is emptied for the next input.
template <class Body>
int guarded(Body&& body) {
    try {
        body();
    } catch (const Fatal&) {
        while (getpar_pop_input() == 0) {
        }
    }
    return 0;
}

// An input: one byte for the room of the lookups (1 to 16 elements), then
// the text.
struct Input {
    std::size_t room;
    std::string text;
};

// The input, none when it holds no text or a text that would open something.
inline std::optional<Input> split_input(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return std::nullopt;
    Input in{1 + data[0] % 16u, std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
    if (opens_something(in.text)) return std::nullopt;
    storetime = 0;
    return in;
}

}  // namespace fuzz

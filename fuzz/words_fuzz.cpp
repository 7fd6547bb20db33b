// The command-line word store: every line of the input one more word, then
// typed lookups of the names the words define. Input: one byte for the room
// of the lookups, then the words.
#include <algorithm>
#include <string>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::start_library();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t room = fuzz::room_from(data[0]);
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (fuzz::opens_something(text)) return 0;
    std::fill(std::begin(getch_queue), std::end(getch_queue), nullptr);
    storetime = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        getch_add_string(text.substr(start, end - start).c_str());
        start = end + 1;
    }
    for (const auto& name : fuzz::names(getch_queue, getch_queue_size))
        fuzz::lookup_all([](const char* n, const char* type, void* dst, std::size_t r) { return getch(n, type, dst, r); },
                         name, room);
    return 0;
}

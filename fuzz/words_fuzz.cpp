// The command-line word store: every line of the input one more word, then
// typed lookups of the names the words define.
#include <algorithm>
#include <string>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::split_input(data, size);
    if (!in) return 0;
    return fuzz::guarded([&] {
        const std::string& text = in->text;
        const fuzz::StoreMark store;
        const fuzz::ClearWords clear;
        std::fill(std::begin(getch_queue), std::end(getch_queue), nullptr);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            getch_add_string(text.substr(start, end - start).c_str());
            start = end + 1;
        }
        for (const auto& name : fuzz::names(getch_queue, getch_queue_size))
            fuzz::lookup_all([](const char* n, const char* type, void* dst, std::size_t r) { return getch(n, type, dst, r); },
                             name, in->room);
    });
}

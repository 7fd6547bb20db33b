// The definition scanner on a parameter text, then typed lookups of every
// name it stored. Input: one byte for the room of the lookups, then the text.
#include <cstdlib>
#include <cstring>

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
    storetime = 0;
    constexpr int qlen = new_history_queue_size;
    hash_queue q = new_queue(qlen);
    getpar_push_input(strdup(text.c_str()), 1);
    getpar_scan(q, qlen);
    for (const auto& name : fuzz::names(q, qlen))
        fuzz::lookup_all(
            [&](const char* n, const char* type, void* dst, std::size_t r) {
                return getpar_decode(q, qlen, n, type, dst, r);
            },
            name, room);
    std::free(q);
    return 0;
}

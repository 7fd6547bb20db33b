// The definition scanner on a parameter text, then typed lookups of every
// name it stored.
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = fuzz::split_input(data, size);
    if (!in) return 0;
    return fuzz::guarded([&] {
        const std::size_t room = in->room;
        std::string& text = in->text;
        const fuzz::StoreMark store;
        constexpr int qlen = new_history_queue_size;
        hash_queue q = new_queue(qlen);
        const fuzz::FreeQueue keep{q};
        getpar_push_input(strdup(text.c_str()), 1);
        getpar_scan(q, qlen);
        for (const auto& name : fuzz::names(q, qlen))
            fuzz::lookup_all(
                [&](const char* n, const char* type, void* dst, std::size_t r) {
                    return getpar_decode(q, qlen, n, type, dst, r);
                },
                name, room);
    });
}

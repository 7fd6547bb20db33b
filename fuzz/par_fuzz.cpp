// The definition scanner on a parameter text, then typed lookups of every
// name it stored. The text may name par files: the input's sections are the
// text and the files "a", "b" and "c" of the private directory, where "l" is
// a link to "a" and "h" a hard link to "b". An input that names par files and
// holds a "/" is left out, so every name stays in the private directory.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_files.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t room = 1 + data[0] % 16u;
    const auto part = fuzz::sections(data + 1, size - 1, 4);
    const std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
    if (all.find("par") != std::string_view::npos && all.find('/') != std::string_view::npos) return 0;
    const fuzz::InPrivateDir here;
    fuzz::put_file("a", part[1]);
    fuzz::put_file("b", part[2]);
    fuzz::put_file("c", part[3]);
    static const bool linked = symlink("a", "l") == 0 && link("b", "h") == 0;
    if (!linked) std::abort();
    storetime = 0;
    // Released after the input stack is emptied: a fatal end pops the par
    // files still open, which marks where they end.
    const fuzz::StoreMark store;
    return fuzz::guarded([&] {
        constexpr int qlen = new_history_queue_size;
        hash_queue q = new_queue(qlen);
        const fuzz::FreeQueue keep{q};
        getpar_push_input(strdup(part[0].c_str()), 1);
        getpar_scan(q, qlen);
        for (const auto& name : fuzz::names(q, qlen))
            fuzz::lookup_all(
                [&](const char* n, const char* type, void* dst, std::size_t r) {
                    return getpar_decode(q, qlen, n, type, dst, r);
                },
                name, room);
    });
}

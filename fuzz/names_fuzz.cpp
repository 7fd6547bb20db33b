// Names through "$" expansion and data-file opening. The input's sections are
// the history h.H, command-line words (one a line) and names (one a line).
// Each name goes through expandnm (for the input tag "h", and without a tag),
// envhead and expand_name; then the data of "h", named by the history's "in"
// entry, are opened and read.
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "fuzz_input.h"
#include "vak_datapath.h"
#include "vak_rawio.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::InPrivateDir here;
    const auto part = fuzz::sections(data, size, 3);
    fuzz::put_file("h.H", part[0]);
    storetime = 0;
    return fuzz::guarded([&] {
        const fuzz::InputScope scope;
        fuzz::set_words(part[1], {"h=h.H"});
        const std::string& names = part[2];
        std::size_t start = 0;
        while (start < names.size()) {
            std::size_t end = names.find('\n', start);
            if (end == std::string::npos) end = names.size();
            const std::string name = names.substr(start, end - start);
            start = end + 1;
            try {
                (void)expandnm(name, "h");
                (void)expandnm(name, nullptr);
                (void)envhead(name);
                (void)expand_name(name);
            } catch (const fuzz::Fatal&) {
                while (getpar_pop_input() == 0) {
                }
            }
        }
        char buf[256];
        sreed("h", buf, sizeof buf);
        sreed("h", buf, sizeof buf);
    });
}

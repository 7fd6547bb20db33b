// The 3-D layer on a data set with companions. The input's sections are the
// files in.H (the data set's history), h.H (a header format file), g.H (a
// grid format file), g.bin (grid data), h.bin (header data) and command-line
// words, one a line. init_3d attaches the companions of the standard input
// (its history is in.H); then the companion lookups, axis counts and axes,
// key definitions, header records, a grid window and the data run on "in" and
// on a second input tag "aux" of the same history.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "fuzz_input.h"
#include "vak3d_axes.h"
#include "vak3d_desc.h"
#include "vak3d_keys.h"
#include "vak3d_records.h"
#include "vak_rawio.h"

namespace {

void companions_of(const char* tag) {
    std::string name;
    vak_get_header_format_tag(tag, name);
    vak_get_grid_format_tag(tag, name);

    int n = 0, len = 0;
    float o = 0.f, d = 0.f;
    std::string label;
    if (vak_get_number_data_axes(tag, &n) == 0)
        for (int i = 1; i <= std::min(n, 6); ++i) vak_get_data_axis_par(tag, &i, &len, &o, &d, label);
    if (vak_get_number_header_axes(tag, &n) == 0)
        for (int i = 1; i <= std::min(n, 6); ++i) vak_get_header_axis_par(tag, &i, &len, &o, &d, label);

    // Keys and the first records.
    int nkeys = 0;
    if (vak_get_number_keys(tag, &nkeys) == 0) {
        for (int k = 1; k <= std::min(nkeys, 8); ++k) {
            std::string text;
            int index = 0, byte = 0;
            if (vak_get_key_name(tag, &k, text) == 0) vak_get_key_index(tag, text.c_str(), &index);
            vak_get_key_type(tag, &k, text);
            vak_get_key_fmt(tag, &k, text);
            vak_get_key_first_byte(tag, &k, &byte);
        }
        int bytes = 0;
        if (vak_get_header_bytes(tag, &bytes) == 0 && bytes > 0 && bytes <= 1024) {
            std::vector<std::uint8_t> records(2 * static_cast<std::size_t>(bytes));
            const int first = 1, two = 2;
            vak_get_val_headers(tag, &first, &two, records.data());
            for (int k = 1; k <= std::min(nkeys, 4); ++k) {
                std::int32_t values[2] = {};
                vak_get_val_by_index(tag, &first, &k, &two, values);
                vak_extract_val_by_index(tag, &k, &two, values, records.data());
            }
        }
    }

    // The whole grid when it is small.
    int ngrid = 0;
    if (vak_get_number_grid_axes(tag, &ngrid) == 0 && ngrid >= 2 && ngrid <= 5) {
        int n_grid[4] = {}, f_wind[4] = {}, j_wind[4] = {1, 1, 1, 1};
        long long cells = 1;
        for (int i = 2; i <= ngrid; ++i) {
            vak_get_grid_axis_par(tag, &i, &len, &o, &d, label);
            n_grid[i - 2] = len;
            cells *= std::max(len, 1);
            if (cells > 4096) return;
        }
        std::vector<int> numbers(static_cast<std::size_t>(cells));
        vak_get_grid_window(tag, &ngrid, n_grid, n_grid, f_wind, j_wind, numbers.data());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::InPrivateDir here;
    const auto part = fuzz::sections(data, size, 6);
    fuzz::put_file("in.H", part[0]);
    fuzz::put_file("h.H", part[1]);
    fuzz::put_file("g.H", part[2]);
    fuzz::put_file("g.bin", part[3]);
    fuzz::put_file("h.bin", part[4]);
    storetime = 0;
    return fuzz::guarded([&] {
        const fuzz::InputScope scope;
        fuzz::set_words(part[5], {"stdin=in.H", "aux=in.H", "timeout=1"});
        init_3d();
        companions_of("in");
        companions_of("aux");
        char buf[256];
        sreed("aux", buf, sizeof buf);
    });
}

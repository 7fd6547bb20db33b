// A program of the 3-D layer reading its standard input: prints the data
// axes, the header keys, axis and values, the grid axis and cells, and the
// data it got.
#include <cstdio>
#include <string>

#include "vak3d_axes.h"
#include "vak3d_desc.h"
#include "vak3d_keys.h"
#include "vak3d_records.h"
#include "vak_rawio.h"
#include "vak_start.h"

int main(int argc, char** argv) {
    initpar(argc, argv);
    init_3d();
    const int one = 1, two = 2;
    int n1 = 0, n2 = 0, keys = 0, hn = 0, gn = 0;
    float o = 0, d = 0;
    std::string label, key;
    vak_get_data_axis_par("in", &one, &n1, &o, &d, label);
    vak_get_data_axis_par("in", &two, &n2, &o, &d, label);
    vak_get_number_keys("in", &keys);
    vak_get_key_name("in", &one, key);
    vak_get_header_axis_par("in", &two, &hn, &o, &d, label);
    int cdp[2] = {};
    const int rc = vak_get_val_by_index("in", &one, &one, &two, cdp);
    vak_get_grid_axis_par("in", &two, &gn, &o, &d, label);
    const int n_grid[1] = {2}, f_wind[1] = {0}, j_wind[1] = {1};
    int cells[2] = {};
    const int gc = vak_get_grid_window("in", &two, n_grid, n_grid, f_wind, j_wind, cells);
    float v[7] = {};
    const std::int64_t got = sreed("in", v, sizeof v);
    std::printf("n1=%d n2=%d keys=%d %s n2=%d cdp=%d %d (%d) grid n2=%d cells=%d %d (%d) got=%lld",
                n1, n2, keys, key.c_str(), hn, cdp[0], cdp[1], rc, gn, cells[0], cells[1], gc,
                static_cast<long long>(got));
    for (int i = 0; i < 6; ++i) std::printf(" %g", static_cast<double>(v[i]));
    std::printf("\n");
    return 0;
}

// A program of the 3-D layer writing its standard output: six floats on a
// 3 x 2 grid, a header format file of one key "cdp" with the values 11 and 12
// for the two traces, and a grid of two cells holding the header numbers 2
// and 1. ORDER=data writes the data before vak_3d_close, otherwise after it.
#include <cstdlib>
#include <string>

#include "vak3d_axes.h"
#include "vak3d_desc.h"
#include "vak3d_keys.h"
#include "vak3d_records.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace {

void write_data() {
    const float v[6] = {1, 2, 3, 4, 5, 6};
    if (srite("out", v, sizeof v) != static_cast<std::int64_t>(sizeof v))
        vakerr("vak3d_writer: cannot write the data of out\n");
}

}  // namespace

int main(int argc, char** argv) {
    initpar(argc, argv);
    init_3d();
    output();
    const int one = 1, two = 2, three = 3;
    const float o = 0.0f, d = 1.0f;
    vak_put_data_axis_par("out", &one, &three, &o, &d, "sample");
    vak_put_data_axis_par("out", &two, &two, &o, &d, "trace");
    vak_put_number_keys("out", &one);
    vak_put_key("out", "cdp", "scalar_int", "xdr_int", &one);
    vak_put_header_axis_par("out", &two, &two, &o, &d, "trace");
    const int cdp[2] = {11, 12};
    vak_put_val_by_index("out", &one, &one, &two, cdp);
    vak_put_grid_axis_par("out", &two, &two, &o, &d, "cell");
    const int n_grid[1] = {2}, f_wind[1] = {0}, j_wind[1] = {1}, cells[2] = {2, 1};
    vak_put_grid_window("out", &two, n_grid, n_grid, f_wind, j_wind, cells);
    const char* order = std::getenv("ORDER");
    const bool data_first = order && std::string(order) == "data";
    if (data_first) write_data();
    vak_3d_close();
    if (!data_first) write_data();
    return 0;
}

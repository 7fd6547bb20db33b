/*
 * Moves one shot between a 3-D buffer and its slot in the 5-D cube: the shot indices become a
 * one-shot window, the flag picks the direction of the transfer, and a return code of -1 ends the
 * run.
 */
#include "delay_io_mod.h"

#include <string>

#include "fixstr.h"
#include "vak_start.h"
#include "vak_window.h"

namespace delay_io_mod {

void iodata(std::string_view filetag, core::FArray<std::complex<float>, 3>& data, int ngx, int ngy,
            int nws, int nsx, int nsy, int indsx, int indsy, std::string_view flag) {
    const int ndim = 5;
    const int n_cube[5] = {ngx, ngy, nws, nsx, nsy};
    const int n_wind[5] = {ngx, ngy, nws, 1, 1};
    // Window starts count from 0, shot indices from 1. With nsx = 2, shot (2, 3) starts at 1 and 2
    // on the last two axes, after five whole shots.
    const int f_wind[5] = {0, 0, 0, indsx - 1, indsy - 1};
    const int j_wind[5] = {1, 1, 1, 1, 1};
    const int esize = 8;
    const std::string tag = core::trailing_blanks_dropped(filetag);
    const core::FixStr<4> f(flag.substr(0, std::min<std::size_t>(flag.size(), 5)));
    // Text after the fourth character has to be blank: "reed " passes, "reed2" ends in erexit.
    const bool four = flag.size() <= 4 || flag.substr(4).find_first_not_of(' ') == std::string_view::npos;
    int rc = 0;
    const char* what = nullptr;
    if (four && f == "reed") {
        rc = sreed_window(tag.c_str(), &ndim, n_cube, n_wind, f_wind, j_wind, esize, data.data());
        what = "reading";
    } else if (four && f == "rite") {
        rc = srite_window(tag.c_str(), &ndim, n_cube, n_wind, f_wind, j_wind, esize, data.data());
        what = "writing";
    } else {
        erexit("error");
    }
    // An invalid window was warned about by the library and is passed over;
    // I/O trouble would leave a hole in the cube or stale values: fatal.
    if (rc == -1) {
        std::string msg = "iodata: trouble " + std::string(what) + " shot " + std::to_string(indsx) + "," +
                          std::to_string(indsy) + " of " + std::string(filetag);
        erexit(msg.c_str());
    }
}

}  // namespace delay_io_mod

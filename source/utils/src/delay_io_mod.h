// Window reads and writes of one shot cube (receiver x, receiver y, frequency)
// inside a 5-D complex data set whose last two axes are the shot positions.
#pragma once

#include <complex>
#include <string_view>

#include "farray.h"

namespace delay_io_mod {

// flag "reed" reads shot (indsx, indsy) into data, "rite" writes it from data;
// any other flag is fatal ("error").
void iodata(std::string_view filetag, core::FArray<std::complex<float>, 3>& data, int ngx, int ngy,
            int nws, int nsx, int nsy, int indsx, int indsy, std::string_view flag);

}  // namespace delay_io_mod

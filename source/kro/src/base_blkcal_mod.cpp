/*
 * Splits a regular axis into consecutive blocks: the block count comes first, then each block's
 * length, first sample and origin coordinate.
 */
#include "base_blkcal_mod.h"

#include <cstdint>

#include "console_line.h"
#include "guarded_exit.h"

namespace base_blkcal_mod {

void base_blkcal(base_struct_mod::block& xblock, const base_struct_mod::axis& ax) {
    if (xblock.ns < 1)
        core::stop_program([&] { core::console_line("ERROR: block size below 1: ns =", xblock.ns); });
    if (ax.n < 0)
        core::stop_program([&] { core::console_line("ERROR: negative sample count to block: n =", ax.n); });

    const std::int32_t ns = xblock.ns;
    xblock.ds = ax.d;
    xblock.nb_res = ax.n % ns;
    xblock.nb = ax.n / ns;
    // A remainder adds one short block: n = 10 with ns = 4 gives nb = 2 + 1 and lengths 4, 4, 2.
    // With n = 0, nb stays 0 and the loops below do not run.
    if (xblock.nb_res != 0) {
        xblock.bres = true;
        xblock.nb = xblock.nb + 1;
    } else {
        xblock.bres = false;
    }

    const std::int32_t nb = xblock.nb;
    xblock.blen.clear();
    xblock.os.clear();
    xblock.indx.clear();
    xblock.blen.resize(nb);
    xblock.os.resize(nb);
    xblock.indx.resize(nb);

    for (std::int32_t i = 1; i <= nb; ++i) xblock.blen(i) = ns;
    if (xblock.bres) xblock.blen(nb) = xblock.nb_res;

    for (std::int32_t i = 1; i <= nb; ++i) {
        // Indices count from 1 but coordinate offsets from 0: with ns = 4, block 3 starts at
        // sample 9, at o + 8d.
        xblock.indx(i) = 1 + (i - 1) * ns;
        const float r = static_cast<float>((i - 1) * ns);
        xblock.os(i) = ax.o + r * ax.d;
    }
}

}  // namespace base_blkcal_mod

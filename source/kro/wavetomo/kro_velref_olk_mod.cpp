/*
 * Chooses the reference velocities of a depth slice from the distribution of its values, so that
 * velocities that occur often get more references. The library's kro_velref_few is asked first and
 * ends the work when it returns true. Otherwise the inner entries are filled with slice values at
 * evenly spaced ranks, each found by quantile, a selection by repeated partition that needs no
 * full sort.
 */
#include "kro_velref_olk_mod.h"

#include <algorithm>
#include <vector>

#include "console_line.h"
#include "guarded_exit.h"
#include "kro_velref_mod.h"

namespace kro_velref_olk_mod {

float quantile(std::int32_t k, std::span<const float> x) {
    if (k < 1 || static_cast<std::size_t>(k) > x.size())
        core::stop_program([] { core::console_line("ERROR: quantile: rank outside the list"); });
    // Each level keeps the elements strictly on the answer's side of its
    // pivot in a fresh list; the pivot itself never goes on, so the lists
    // shrink and the loop ends.
    std::vector<float> cur, next;
    std::span<const float> list = x;
    for (;;) {
        // k stays between 1 and the list's size, so the pivot index is valid. For k = 4 in {5, 1,
        // 4, 2, 9} the pivot is 2, and the search goes on for rank 2 in {5, 4, 9}.
        const float p = list[static_cast<std::size_t>(k) - 1];
        const auto nless = std::count_if(list.begin(), list.end(), [p](float v) { return v < p; });
        next.clear();
        if (nless >= k) {
            std::copy_if(list.begin(), list.end(), std::back_inserter(next), [p](float v) { return v < p; });
        } else {
            const auto ngreater = std::count_if(list.begin(), list.end(), [p](float v) { return v > p; });
            // The size less ngreater counts the pivot's duplicates too, so kk of 0 or less means
            // that rank k falls on the pivot's value.
            const auto kk = k - (static_cast<std::int64_t>(list.size()) - ngreater);
            if (kk <= 0) return p;
            k = static_cast<std::int32_t>(kk);
            std::copy_if(list.begin(), list.end(), std::back_inserter(next), [p](float v) { return v > p; });
        }
        // list still views cur while next is filled, hence two buffers. It must be pointed at the
        // new cur before next is cleared again.
        std::swap(cur, next);
        list = cur;
    }
}

std::int32_t kro_velref_oper(const core::FArray<float, 2>& vmod_slice, core::FArray<float, 1>& vref_slice) {
    if (kro_velref_mod::kro_velref_few(vmod_slice, vref_slice)) return 0;

    const std::int32_t nvrf = kro_velref_mod::kro_velref_nvrf();
    const auto n = static_cast<std::int32_t>(vmod_slice.extent(0) * vmod_slice.extent(1));
    const std::span<const float> values(vmod_slice.data(), vmod_slice.size());
    float* vref = vref_slice.data();
    const float step = static_cast<float>(n) / static_cast<float>(nvrf - 1);
    // std::clamp needs its lower bound not above its upper one, which n = 0 would break.
    if (n > 0) {
        for (std::int32_t j = 1; j <= nvrf - 2; ++j) {
            // Adding 0.5 before the cast rounds to the nearest rank. With n = 10 and nvrf = 5 the
            // step is 2.5 and the ranks are 3, 5 and 8. The first and last entries are not written
            // here.
            const auto rank = static_cast<std::int32_t>(static_cast<float>(j) * step + 0.5f);
            vref[j] = quantile(std::clamp(rank, 1, n), values);
        }
    }
    core::console_line("vrefs by quantile:", vref_slice);
    return 0;
}

}  // namespace kro_velref_olk_mod

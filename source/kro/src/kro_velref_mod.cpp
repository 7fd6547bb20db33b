/*
 * Chooses the reference velocities of a depth slice from the slice's own values. Init stores how
 * many to pick in the shared state, and the selection reads that count. kro_velref_oper first lets
 * kro_velref_few check, clear and start the list from one pass of statistics; only for four or
 * more references does it scan again and fill the elements between the two ends.
 */
#include "kro_velref_mod.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "vak_start.h"

namespace kro_velref_mod {

namespace {

// Number of reference velocities of the shot group.
struct state {
    std::int32_t nvrf = 0;
};

state st;

constexpr float kHuge = std::numeric_limits<float>::max();
constexpr float kMargin = 50.0f;

}  // namespace

std::int32_t kro_velref_init(std::int32_t nvrf_in) {
    st.nvrf = nvrf_in;
    return 0;
}

std::int32_t kro_velref_clos() {
    st.nvrf = 0;
    return 0;
}

std::int32_t kro_velref_nvrf() { return st.nvrf; }

slice_stats kro_velref_stats(const core::FArray<float, 2>& vmod_slice) {
    // One pass: the extremes run beside the sum's chain of additions (in
    // storage order), which sets the pace.
    float vmin = kHuge, vmax = -kHuge, vsum = 0.0f;
    for (float v : vmod_slice) {
        vmin = v < vmin ? v : vmin;
        vmax = v > vmax ? v : vmax;
        vsum += v;
    }
    return {vmin, vmax, vsum};
}

bool kro_velref_few(const core::FArray<float, 2>& vmod_slice, core::FArray<float, 1>& vref_slice) {
    if (static_cast<std::int64_t>(vref_slice.size()) < st.nvrf) {
        erexit("ERROR: nref larger than the size of vref_slice(:)");
    }
    vref_slice.fill(0.0f);
    if (st.nvrf <= 0) return true;

    const slice_stats s = kro_velref_stats(vmod_slice);
    const std::int64_t count = vmod_slice.extent(0) * vmod_slice.extent(1);
    const float mean = s.vsum / static_cast<float>(count);
    float* vref = vref_slice.data();
    switch (st.nvrf) {
        case 1:
            vref[0] = mean;
            return true;
        case 2:
            vref[0] = s.vmin;
            vref[1] = s.vmax;
            return true;
        case 3:
            vref[0] = s.vmin;
            vref[1] = mean;
            vref[2] = s.vmax;
            return true;
        default:
            // The two ends also hand the primary extremes over to kro_velref_oper, which reads
            // them back from the list.
            vref[0] = s.vmin;
            vref[st.nvrf - 1] = s.vmax;
            return false;
    }
}

std::int32_t kro_velref_oper(const core::FArray<float, 2>& vmod_slice, core::FArray<float, 1>& vref_slice) {
    if (kro_velref_few(vmod_slice, vref_slice)) return 0;

    const float* v = vmod_slice.data();
    const std::size_t n = vmod_slice.size();
    float* vref = vref_slice.data();
    const float vmin_pri = vref[0];
    const float vmax_pri = vref[st.nvrf - 1];
    // The start value marks that nothing has qualified yet. The margin is strict: a value exactly
    // 50.0 above the minimum does not count.
    float vmin_sec = kHuge;
    for (std::size_t k = 0; k < n; ++k)
        if (v[k] - vmin_pri > kMargin && v[k] < vmin_sec) vmin_sec = v[k];
    float vmax_sec = -kHuge;
    for (std::size_t k = 0; k < n; ++k)
        if (v[k] - vmax_pri < -kMargin && v[k] > vmax_sec) vmax_sec = v[k];
    // Catches the start values: if no velocity lies beyond the margin, the magnitude is still
    // kHuge, above the maximum, and the primary extreme steps in. A slice from 2000 to 2040 with
    // five references thus gives 2000, 2000, 2020, 2040, 2040.
    if (vmin_pri > std::fabs(vmin_sec) || std::fabs(vmin_sec) > vmax_pri) vmin_sec = vmin_pri;
    if (vmin_pri > std::fabs(vmax_sec) || std::fabs(vmax_sec) > vmax_pri) vmax_sec = vmax_pri;
    // The nvrf - 2 inner references span nvrf - 3 gaps. With five references and secondary
    // extremes 1600 and 4400 the spacing is 1400 and the inner ones are 1600, 3000 and 4400.
    const float spacing = (vmax_sec - vmin_sec) / static_cast<float>(st.nvrf - 3);
    for (std::int32_t iref = 2; iref <= st.nvrf - 1; ++iref)
        vref[iref - 1] = vmin_sec + static_cast<float>(iref - 2) * spacing;
    return 0;
}

}  // namespace kro_velref_mod

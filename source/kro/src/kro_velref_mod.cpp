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

std::int32_t kro_velref_oper(const core::FArray<float, 2>& vmod_slice, core::FArray<float, 1>& vref_slice) {
    if (static_cast<std::int64_t>(vref_slice.size()) < st.nvrf) {
        erexit("ERROR: nref larger than the size of vref_slice(:)");
    }
    vref_slice.fill(0.0f);
    if (st.nvrf <= 0) return 0;

    const float* v = vmod_slice.data();
    const std::size_t n = vmod_slice.size();
    const std::int64_t i0 = vref_slice.lbound(0);
    auto vref = [&](std::int32_t i) -> float& { return vref_slice(i0 + i - 1); };

    auto minimum = [&] {
        float m = kHuge;
        for (std::size_t k = 0; k < n; ++k)
            if (v[k] < m) m = v[k];
        return m;
    };
    auto maximum = [&] {
        float m = -kHuge;
        for (std::size_t k = 0; k < n; ++k)
            if (v[k] > m) m = v[k];
        return m;
    };
    auto mean = [&] {
        float s = 0.0f;
        for (std::size_t k = 0; k < n; ++k) s += v[k];
        const std::int64_t count = vmod_slice.extent(0) * vmod_slice.extent(1);
        return s / static_cast<float>(count);
    };

    if (st.nvrf == 1) {
        vref(1) = mean();
    } else if (st.nvrf == 2) {
        vref(1) = minimum();
        vref(2) = maximum();
    } else if (st.nvrf == 3) {
        vref(1) = minimum();
        vref(2) = mean();
        vref(3) = maximum();
    } else {
        const float vmin_pri = minimum();
        const float vmax_pri = maximum();
        float vmin_sec = kHuge;
        for (std::size_t k = 0; k < n; ++k)
            if (v[k] - vmin_pri > kMargin && v[k] < vmin_sec) vmin_sec = v[k];
        float vmax_sec = -kHuge;
        for (std::size_t k = 0; k < n; ++k)
            if (v[k] - vmax_pri < -kMargin && v[k] > vmax_sec) vmax_sec = v[k];
        if (vmin_pri > std::fabs(vmin_sec) || std::fabs(vmin_sec) > vmax_pri) vmin_sec = vmin_pri;
        if (vmin_pri > std::fabs(vmax_sec) || std::fabs(vmax_sec) > vmax_pri) vmax_sec = vmax_pri;
        vref(1) = vmin_pri;
        vref(st.nvrf) = vmax_pri;
        const float spacing = (vmax_sec - vmin_sec) / static_cast<float>(st.nvrf - 3);
        for (std::int32_t iref = 2; iref <= st.nvrf - 1; ++iref)
            vref(iref) = vmin_sec + static_cast<float>(iref - 2) * spacing;
    }
    return 0;
}

}  // namespace kro_velref_mod

#include "kro_bornsc_mod.h"

#include "console_line.h"
#include "guarded_exit.h"

namespace kro_bornsc_mod {

namespace {

state st;

[[noreturn]] void stop(const char* msg) {
    core::stop_program([msg] { core::console_line(msg); });
}

}  // namespace

void kro_phsscr_coef(std::array<float, 4>& cc_out, const core::FixStr<6>& bsccoe_in, std::int32_t bscnop_in) {
    if (bsccoe_in == "taylor") {
        cc_out = {0.5f, 0.375f, 0.3125f, 0.2734375f};
        if (bscnop_in > 4) stop("ERROR: bscnop <= 4, Taylor coef");
    } else if (bsccoe_in == "optimz") {
        if (bscnop_in == 2) {
            cc_out[0] = 0.43727168f;
            cc_out[1] = 0.7435989f;
        } else if (bscnop_in == 3) {
            cc_out[0] = 0.64686465f;
            cc_out[1] = -0.65050834f;
            cc_out[2] = 2.020601f;
        } else {
            stop("ERROR: 2 =< bscnop <= 3, Optimized coef");
        }
    } else {
        stop("bsccoe has to be either <taylor> or <optimz>");
    }
}

std::int32_t kro_bornsc_init(const core::FArray<float, 1>& kx2_in, const core::FArray<float, 1>& ky2_in, float dx_in,
                             float dy_in, float dz_in, std::int32_t nx_in, std::int32_t ny_in, std::int32_t nvrf_in,
                             std::int32_t bscnop_in, std::string_view bsctyp_in, std::string_view bsccoe_in) {
    st.kx2 = &kx2_in;
    st.ky2 = &ky2_in;
    st.dx = dx_in;
    st.dy = dy_in;
    st.dz = dz_in;
    st.nx = nx_in;
    st.ny = ny_in;
    st.nvrf = nvrf_in;
    st.bscnop = bscnop_in;
    st.bsctyp = bsctyp_in;
    st.bsccoe = bsccoe_in;
    kro_phsscr_coef(st.cc, st.bsccoe, st.bscnop);
    return 0;
}

std::int32_t kro_bornsc_clos() {
    st.kx2 = nullptr;
    st.ky2 = nullptr;
    st.dx = 0.0f;
    st.dy = 0.0f;
    st.dz = 0.0f;
    st.nx = 0;
    st.ny = 0;
    st.bscnop = 0;
    st.bsctyp = "";
    st.bsccoe = "";
    return 0;
}

const state& current() { return st; }

void scatter_op::operator()(bool adj, bool add, std::span<float> dvel, std::span<cmplx> wfld) const {
    const std::size_t n = g_.size();
    if (dvel.size() < n || wfld.size() < n)
        stop("ERROR: kro_bornsc_mod::scatter_op: slice shorter than the scattered background");
    if (!adj) {
        for (std::size_t k = 0; k < n; ++k) {
            const cmplx g = g_[k];
            const float dv = dvel[k];
            const cmplx w = add ? wfld[k] : cmplx{};
            wfld[k] = cmplx(w.real() + dv * g.real(), w.imag() + dv * g.imag());
        }
    } else {
        for (std::size_t k = 0; k < n; ++k) {
            const cmplx g = g_[k];
            const cmplx w = wfld[k];
            const float v = add ? dvel[k] : 0.0f;
            dvel[k] = v + (w.real() * g.real() + w.imag() * g.imag());
        }
    }
}

void bad_bsctyp() { stop("bsctyp has to be either <fourie> or <tayexp>"); }

}  // namespace kro_bornsc_mod

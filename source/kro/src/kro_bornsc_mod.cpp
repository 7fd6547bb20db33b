#include "kro_bornsc_mod.h"

#include "console_line.h"
#include "guarded_exit.h"

namespace kro_bornsc_mod {

const core::FArray<float, 1>* kx2 = nullptr;
const core::FArray<float, 1>* ky2 = nullptr;
float dx = 0.0f, dy = 0.0f, dz = 0.0f;
std::array<float, 4> cc = {0.0f, 0.0f, 0.0f, 0.0f};
std::int32_t nx = 0, ny = 0;
std::int32_t nvrf = 0;
std::int32_t bscnop = 0;
core::FixStr<6> bsctyp;
core::FixStr<6> bsccoe;

namespace {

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
    kx2 = &kx2_in;
    ky2 = &ky2_in;
    dx = dx_in;
    dy = dy_in;
    dz = dz_in;
    nx = nx_in;
    ny = ny_in;
    nvrf = nvrf_in;
    bscnop = bscnop_in;
    bsctyp = bsctyp_in;
    bsccoe = bsccoe_in;
    kro_phsscr_coef(cc, bsccoe, bscnop);
    return 0;
}

std::int32_t kro_bornsc_clos() {
    kx2 = nullptr;
    ky2 = nullptr;
    dx = 0.0f;
    dy = 0.0f;
    dz = 0.0f;
    nx = 0;
    ny = 0;
    bscnop = 0;
    bsctyp = "";
    bsccoe = "";
    return 0;
}

void bad_bsctyp() { stop("bsctyp has to be either <fourie> or <tayexp>"); }

}  // namespace kro_bornsc_mod

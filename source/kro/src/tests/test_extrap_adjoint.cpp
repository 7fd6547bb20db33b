// Adjoints of every extrapolation step and its building blocks, through the
// generic dot-product test, at a frequency where most wavenumbers of the
// slice propagate: a phase conjugated in the wrong direction only shows on
// propagating wavenumbers (evanescent ones are damped by a real factor).
// The implicit step without its filter also runs at a lower frequency, where
// it damps the wavenumbers evanescent at its reference velocity.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "dot_product.h"
#include "extrap_fixture.h"
#include "kro_extrpl_mod.h"
#include "kro_ssrepi_mod.h"
#include "kro_velref_mod.h"
#include "kro_wfdexp_mod.h"

using namespace extrap_test;

namespace {

// An odd, non-square slice with lateral velocity variation and everything a
// step needs: the slice's mean, minimum and maximum velocity, its four
// reference velocities as the kernels pick them, and one thread's work
// arrays.
struct Rig {
    // At kWs the largest propagating wavenumber is 700 / 1500 = 0.467 at vlo and 700 / 3000 =
    // 0.233 at vhi. A line of 13 samples 10 m apart reaches kx = 2 pi 6 / 130 = 0.290, so some
    // wavenumbers turn evanescent at the fastest velocity. The test compares a case's frequency
    // with kWs to choose which checks it makes.
    static constexpr float kWs = 700.0f, dz = 10.0f, vlo = 1500.0f, vhi = 3000.0f;
    static constexpr int nvrf = 4;
    float ws;
    Grid g;
    core::FArray<float, 2> v;
    float vmean = 0.0f, vmin = 0.0f, vmax = 0.0f;
    core::FArray<float, 1> vref;
    core::FArray<std::int32_t, 2> iwrk2d;
    core::FArray<float, 1> rwrk1d;
    core::FArray<cmplx, 1> cwrk1d;
    core::FArray<cmplx, 3> cwrk3d;

    // The real and complex line vectors get exactly nx + ny and 5 (nx + ny) elements, 22 and 110
    // for a 13 x 9 slice. The grid and the velocities are initialised before the body runs, which
    // takes the statistics and reference velocities from them.
    Rig(int nx, int ny, float ws_)
        : ws(ws_), g(nx, ny, 10.0f, 12.5f), v(velocity(nx, ny, vlo, vhi)), vref(nvrf), iwrk2d(nx, ny), rwrk1d(nx + ny),
          cwrk1d(5 * (nx + ny)), cwrk3d(nx, ny, 2) {
        float sum = 0.0f;
        for (float x : v) sum += x;
        vmean = sum / float(nx) / float(ny);
        vmin = *std::min_element(v.begin(), v.end());
        vmax = *std::max_element(v.begin(), v.end());
        // The order matters: init sets the module up for nvrf velocities, oper takes them from v
        // into vref, and clos ends that use before another Rig calls init again.
        kro_velref_mod::kro_velref_init(nvrf);
        kro_velref_mod::kro_velref_oper(v, vref);
        kro_velref_mod::kro_velref_clos();
    }
    base_struct_mod::slice_geom geom() const { return {g.nx, g.ny, g.dx, g.dy}; }
};

using run_t = std::function<void(Rig&, bool adj, int opsign)>;

// One row of the test: run gets the Rig, the direction and the phase sign, and must work in place
// on the Rig's slice. A case that leaves ws at its default is held to the check for mostly
// propagating waves; one with its own ws must show both kinds of wavenumbers instead.
struct AdjointCase {
    std::string name;
    int nx, ny;
    run_t run;
    float ws = Rig::kWs;
};

using base_struct_mod::fd_settings;

// Both steps share one signature, so the flag just picks the function to call. The reference is
// the mean velocity, which lies between the slice's extremes, so the split-step correction has
// phases of both signs.
run_t phs(bool split) {
    return [split](Rig& r, bool adj, int opsign) {
        auto op = split ? kro_extrpl_mod::ssr_ssf : kro_extrpl_mod::ssr_phs;
        op(adj, r.g.slice, r.v, r.g.kx2, r.g.ky2, r.vmean, r.ws, Rig::dz, r.g.nx, r.g.ny, opsign, r.g.f, r.g.i);
    };
}

run_t multi(bool split) {
    return [split](Rig& r, bool adj, int opsign) {
        kro_ssrepi_mod::ssr_epi(adj, split ? kro_extrpl_mod::ssr_ssf : kro_extrpl_mod::ssr_phs, r.g.slice, r.v,
                                r.vref, r.g.kx2, r.g.ky2, r.ws, Rig::dz, r.g.nx, r.g.ny, Rig::nvrf, opsign, r.iwrk2d,
                                r.cwrk3d, r.g.f, r.g.i);
    };
}

// The slowest velocity is the reference here. The return code is checked inside the closure, so
// forward and adjoint applications are both held to returning 0, whatever the dot products say.
run_t ifd(fd_settings fd, bool apart = false) {
    return [fd, apart](Rig& r, bool adj, int opsign) {
        EXPECT_EQ(kro_extrpl_mod::ssr_ifd(adj, r.g.slice, r.v, r.g.kx2, r.g.ky2, r.vmin, r.ws, Rig::dz, r.geom(), fd,
                                          opsign, r.rwrk1d, r.cwrk1d, r.g.f, r.g.i, apart),
                  0);
    };
}

// The reference is set 1 per cent below the slowest sample, 1485 for a minimum of 1500, so v -
// vref stays positive and no sample loses its finite-difference correction.
run_t ffd(fd_settings fd, bool apart = false) {
    return [fd, apart](Rig& r, bool adj, int opsign) {
        EXPECT_EQ(kro_extrpl_mod::ssr_ffd(adj, r.g.slice, r.v, r.g.kx2, r.g.ky2, 0.99f * r.vmin, r.ws, Rig::dz,
                                          r.geom(), fd, opsign, r.rwrk1d, r.cwrk1d, r.g.f, r.g.i, apart),
                  0);
    };
}

// The local damping about the slice's slowest velocity.
run_t damp() {
    return [](Rig& r, bool adj, int) {
        kro_extrpl_mod::damp_local(adj, r.g.slice, r.v, r.g.kx2, r.g.ky2, r.vmin, r.ws, Rig::dz, r.g.nx, r.g.ny, r.g.f,
                                   r.g.i);
    };
}

// The step the selector picks for oper.
run_t selector(const char* oper, fd_settings fd) {
    // The closure opens and closes the selector around a single application, because the grid
    // maps, geometry, keyword and settings are handed over at init while the direction and sign
    // come with oper.
    return [oper, fd](Rig& r, bool adj, int opsign) {
        kro_wfdexp_mod::kro_wfdexp_init(r.g.kx2, r.g.ky2, r.geom(), Rig::dz, {core::FixStr<5>(oper), Rig::nvrf, fd});
        EXPECT_EQ(kro_wfdexp_mod::kro_wfdexp_oper(adj, opsign, r.g.slice, r.v, r.vref, r.ws, r.iwrk2d, r.rwrk1d,
                                                  r.cwrk1d, r.cwrk3d, r.g.f, r.g.i),
                  0);
        kro_wfdexp_mod::kro_wfdexp_clos();
    };
}

std::vector<AdjointCase> cases() {
    const int nx = 13, ny = 9;
    // The settings are, in order, the dip, the constant added to the line coefficient, the end-row
    // coefficient, the neighbour-product form and the error filter. The five sets vary these
    // independently of one another.
    const fd_settings d45{45, 0.14f, {}, false, true};
    const fd_settings d90{90, 0.14f, {0.3f, 0.2f}, true, true};
    const fd_settings d80{80, 0.1f, {1.0f, 0.0f}, true, false};
    const fd_settings d65{65, 0.14f, {0.3f, 0.2f}, true, false};
    const fd_settings d75{75, 0.0f, {1.0f, 0.0f}, true, false};
    // At 1500 m/s this frequency propagates up to 400 / 1500 = 0.267, below the 0.290 that 13
    // samples of 10 m reach along x, so the damping of the evanescent part takes part in the dot
    // product.
    const float low = 400.0f;  // wavenumbers evanescent at the slice's minimum velocity
    return {
        {"phase factor", nx, ny,
         [](Rig& r, bool adj, int opsign) {
             // No transform is made here: the factor multiplies the samples as they stand. Being
             // diagonal, it has its conjugate as adjoint on whatever values the slice holds.
             kro_extrpl_mod::phase_shift(adj, r.g.slice, r.g.kx2, r.g.ky2, r.vmean, r.ws, Rig::dz, r.g.nx, r.g.ny,
                                         opsign);
         }},
        {"split-step correction", nx, ny,
         [](Rig& r, bool adj, int opsign) {
             kro_extrpl_mod::ssf_correct(adj, r.g.slice, r.v, r.vmean, r.ws, Rig::dz, r.g.nx, r.g.ny, opsign);
         }},
        {"phase shift", nx, ny, phs(false)},
        {"split step", nx, ny, phs(true)},
        {"multi-reference phase shift", nx, ny, multi(false)},
        {"multi-reference split step", nx, ny, multi(true)},
        {"implicit fd dip 45 with filter", nx, ny, ifd(d45)},
        {"implicit fd dip 90 with filter, neighbour products", nx, ny, ifd(d90)},
        {"implicit fd dip 80 without filter", nx, ny, ifd(d80)},
        {"implicit fd dip 80 without filter, evanescent waves", nx, ny, ifd(d80), low},
        {"implicit fd one row without filter, evanescent waves", nx, 1, ifd({45, 0.14f, {}, false, false}), low},
        {"implicit fd dip 15 with filter", nx, ny, ifd({15, 0.14f, {}, false, true})},
        {"implicit fd one column", 1, ny, ifd({87, 0.14f, {}, true, true})},
        {"implicit fd one row", nx, 1, ifd({89, 0.14f, {}, false, true})},
        {"implicit fd one sample", 1, 1, ifd({65, 0.14f, {}, false, true})},
        // The band past the pole of dip 90 at the fastest velocity kept apart.
        {"implicit fd dip 90 with filter, band apart", nx, ny, ifd(d90, true)},
        {"implicit fd dip 45 without filter, band apart, evanescent waves", nx, ny,
         ifd({45, 0.14f, {}, false, false}, true), low},
        {"local damping", nx, ny, damp()},
        {"local damping, evanescent waves", nx, ny, damp(), low},
        {"thin lens", nx, ny,
         [](Rig& r, bool adj, int opsign) {
             kro_extrpl_mod::ifd_sftterm(adj, r.g.slice, r.v, r.ws, Rig::dz, r.g.nx, r.g.ny, opsign);
         }},
        {"error filter", nx, ny,
         [](Rig& r, bool adj, int opsign) {
             kro_extrpl_mod::coef_t alph, beta;
             std::int32_t nstep = 0;
             // The filter needs the same coefficients and step count as the lines it corrects; dip
             // 89 sets nstep to 4, so four of the five slots are filled.
             kro_extrpl_mod::ifd_coeffts(alph, beta, nstep, 89);
             kro_extrpl_mod::ifd_errfltr(adj, r.g.slice, r.g.kx2, r.g.ky2, alph, beta, 0.14f, r.ws, r.vmin, Rig::dz,
                                         r.geom(), nstep, opsign);
         }},
        {"fourier fd dip 45", nx, ny, ffd({45, 0.14f, {}, false, false})},
        {"fourier fd dip 65, neighbour products", nx, ny, ffd(d65)},
        {"fourier fd dip 75, neighbour products", nx, ny, ffd(d75)},
        {"fourier fd one column", 1, ny, ffd({75, 0.14f, {}, false, false})},
        {"fourier fd one row", nx, 1, ffd({45, 0.14f, {}, true, false})},
        {"fourier fd dip 45, bands apart", nx, ny, ffd({45, 0.14f, {}, false, false}, true)},
        {"fourier fd dip 75, bands apart, evanescent waves", nx, ny, ffd(d75, true), low},
        {"fourier fd correction", nx, ny,
         [d65](Rig& r, bool adj, int opsign) {
             // The coefficient pair is passed in directly instead of being chosen from the slice's
             // velocities, so it need not belong to the dip in the settings, which still selects
             // the form of the line system.
             kro_extrpl_mod::ffd_correct(adj, r.g.slice, r.v, 0.47826f, 0.43848f, 0.99f * r.vmin, r.ws, Rig::dz,
                                         r.geom(), d65, opsign, r.rwrk1d, r.cwrk1d);
         }},
        {"selector phsft", nx, ny, selector("phsft", d65)},
        {"selector ssfou", nx, ny, selector("ssfou", d65)},
        {"selector impfd", nx, ny, selector("impfd", d90)},
        {"selector impfd without filter", nx, ny, selector("impfd", d80), low},
        {"selector foufd", nx, ny, selector("foufd", d75)},
        {"selector phspi", nx, ny, selector("phspi", d65)},
        {"selector ssfpi", nx, ny, selector("ssfpi", d65)},
    };
}

}  // namespace

TEST(ExtrapolatorAdjoints, EveryStepWithPropagatingWaves) {
    for (const auto& c : cases()) {
        Rig r(c.nx, c.ny, c.ws);
        if (c.ws == Rig::kWs) {
            // Half the non-zero wavenumbers or more propagate even at the
            // largest velocity, so at every reference velocity the steps use.
            ASSERT_GE(r.g.propagating_share(r.ws, r.vmax), 0.5) << c.name;
        } else {
            // Both kinds at the minimum velocity, the reference of "impfd".
            const double share = r.g.propagating_share(r.ws, r.vmin);
            ASSERT_GT(share, 0.5) << c.name;
            ASSERT_LT(share, 0.9) << c.name;
        }
        // A spread of at least 0.8 (3000 - 1500) = 1200 m/s keeps the lateral terms from fading
        // out of the test. A one-sample slice has no spread and is exempt.
        if (c.nx * c.ny > 1) {
            ASSERT_GE(r.vmax - r.vmin, 0.8f * (Rig::vhi - Rig::vlo)) << c.name;
        }
        for (int opsign : {1, -1}) {
            SCOPED_TRACE(c.name + ", opsign " + std::to_string(opsign));
            dottest::expect_adjoint(r.g.pair([&](bool adj) { c.run(r, adj, opsign); }), r.g.blank(), r.g.blank());
        }
    }
}

#include "kro_search_mod.h"

#include "farray.h"
#include "kro_fileio_mod.h"
#include "vak_start.h"

namespace kro_search_mod {

namespace {

using cube = core::FArray<float, 3>;

std::int64_t count(std::int32_t n) { return n > 0 ? n : 0; }

// A work cube on the counts of the velocity axes; what names it in the fatal
// message when there is no memory for it.
cube velocity_cube(const base_struct_mod::vel_grid& vgrid, const char* what) {
    cube c;
    alloc_array(c, what, count(vgrid.ax.n), count(vgrid.ay.n), count(vgrid.az.n));
    return c;
}

// The conjugate-gradient factor over n samples of both gradients, summed in
// storage order.
double cg_beta(const float* grdo, const float* grdp, std::int64_t n) {
    double num = 0.0, den = 0.0;
    for (std::int64_t k = 0; k < n; ++k) {
        const float diff = grdp[k] - grdo[k];
        num += static_cast<double>(grdp[k]) * static_cast<double>(diff);
        den += static_cast<double>(grdo[k]) * static_cast<double>(grdo[k]);
    }
    const double beta = num / (den + beta_eps);
    // Negative factors and a quotient that is not a number both give 0.
    return beta > 0.0 ? beta : 0.0;
}

}  // namespace

std::int32_t kro_sdstep_oper(std::string_view srch_, std::string_view grdo_,
                             const base_struct_mod::vel_grid& vgrid) {
    cube srch = velocity_cube(vgrid, "the search direction (n1*n2*n3 of the gradient)");
    kro_fileio_mod::kro_fio_vmod_updt(srch, vgrid, grdo_, "reed");
    for (float& g : srch) g = 0.0f - g;
    kro_fileio_mod::kro_fio_vmod_updt(srch, vgrid, srch_, "rite");
    return 0;
}

std::int32_t kro_cgstep_oper(std::string_view srch_, std::string_view grdo_,
                             std::string_view grdp_, const base_struct_mod::vel_grid& vgrid,
                             bool restart) {
    cube grdo = velocity_cube(vgrid, "the old gradient (n1*n2*n3 of the gradient)");
    cube grdp = velocity_cube(vgrid, "the new gradient (n1*n2*n3 of the gradient)");
    cube srch = velocity_cube(vgrid, "the search direction (n1*n2*n3 of the gradient)");
    kro_fileio_mod::kro_fio_vmod_updt(grdo, vgrid, grdo_, "reed");
    kro_fileio_mod::kro_fio_vmod_updt(grdp, vgrid, grdp_, "reed");

    const double beta =
        restart ? 0.0 : cg_beta(grdo.data(), grdp.data(), static_cast<std::int64_t>(grdo.size()));

    kro_fileio_mod::kro_fio_vmod_updt(srch, vgrid, srch_, "reed");
    for (std::size_t k = 0; k < srch.size(); ++k) {
        const float minus_g = 0.0f - grdp[k];
        srch[k] = static_cast<float>(static_cast<double>(minus_g) +
                                     static_cast<double>(srch[k]) * beta);
    }
    kro_fileio_mod::kro_fio_vmod_updt(srch, vgrid, srch_, "rite");
    kro_fileio_mod::kro_fio_vmod_updt(grdp, vgrid, grdo_, "rite");
    return 0;
}

}  // namespace kro_search_mod

#include "kro_search_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base_vmath_mod.h"
#include "console_line.h"
#include "farray.h"
#include "fixstr.h"
#include "guarded_exit.h"
#include "kro_fileio_mod.h"
#include "kro_kernel_mod.h"
#include "kro_offdso_mod.h"
#include "kro_restom_mod.h"
#include "vak_datapath.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_rawio.h"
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

// A refusal of the cubes (status 3): its lines, then the line of a history
// that had no text when the run opened it.
[[noreturn]] void refuse(std::vector<std::string> lines, std::string_view tag_ = {}) {
    if (!tag_.empty()) {
        const std::string why = vakstr_empty_history_line(core::trailing_blanks_dropped(tag_).c_str());
        if (!why.empty()) lines.push_back(why);
    }
    core::stop_program([lines] {
        for (const std::string& l : lines) core::console_line(l);
    });
}

// Axes beyond the third are looked for up to n99 (vak::axisname names axes
// with at most two digits).
constexpr int last_axis = 99;

// The data formats whose samples are 4-byte floats: XDR, and the machine's
// own order ("native_float", and "tmc_float", moved as it).
bool holds_floats(const std::string& format) {
    return format == "xdr_float" || format == "native_float" || format == "tmc_float";
}

// The text of entry key of tag's history, whole, when it is given; a text
// that is not a whole number (digits after an optional sign) stops the run
// naming it as written.
std::optional<std::string> whole_number_entry(const std::string& tag, const char* key) {
    auto text = vakdp::history_string(tag_info(tag.c_str(), TAG_IN), key);
    if (!text) return text;
    const std::size_t digits = text->find_first_not_of("+-") == 1 ? 1 : 0;
    if (text->size() == digits || text->find_first_not_of("0123456789", digits) != std::string::npos)
        refuse({"ERROR: " + tag + " has " + key + " = \"" + *text + "\", which is not a whole number"});
    return text;
}

// Before the data of tag_ are read or written (use: "read", "written") as one
// real single-precision (n1, n2, n3) cube: the element size its history
// gives, if any, has to be 4, its data format one of 4-byte floats, and every
// axis beyond the third that its history gives of length 1; the element size
// and every axis length given have to be whole numbers. Otherwise the run
// stops (status 3) naming the tag and what it holds: an element size first,
// then the format, then the axes in ascending order.
void check_real_cube(std::string_view tag_, const char* use) {
    const std::string tag = core::trailing_blanks_dropped(tag_);
    const auto esize = whole_number_entry(tag, "esize");
    kro_kernel_mod::check_element_size(tag, 4, use);
    // A given esize of 0 is no element size of 4 either.
    if (esize && esize->find_first_not_of("+-0") == std::string::npos)
        kro_kernel_mod::refuse_element_size(tag, 0, 4, use);
    char* name = get_format(tag.c_str());
    const std::string format = name ? name : "";
    std::free(name);
    if (!holds_floats(format))
        refuse({"ERROR: " + tag + " has data_format = \"" + format + "\" but is " + use +
                " as real samples of 4 bytes (xdr_float, native_float or tmc_float)"});
    for (int k = 1; k <= last_axis; ++k) {
        char key[8];
        std::snprintf(key, sizeof key, "n%d", k);
        whole_number_entry(tag, key);
        if (k <= 3) continue;
        int nk = 1;
        if (auxpar(key, "i", &nk, tag.c_str(), 1) > 0 && nk != 1)
            refuse({"ERROR: " + tag + " has " + key + " = " + std::to_string(nk) + " but is " + use +
                    " as one 3-D cube: its axes beyond the third have to be 1"});
    }
}

// Before a cube of tag_ is read with the sizes of grdo_: one cube of 4-byte
// reals (check_real_cube), its history's n1, n2, n3, where given, must be
// grdo_'s and its data must hold the cube.
void check_cube_of(std::string_view tag_, std::string_view grdo_, const base_struct_mod::vel_grid& vgrid) {
    check_real_cube(tag_, "read");
    const std::string tag = core::trailing_blanks_dropped(tag_), grdo = core::trailing_blanks_dropped(grdo_);
    const std::int32_t n[3] = {vgrid.ax.n, vgrid.ay.n, vgrid.az.n};
    for (int k = 0; k < 3; ++k) {
        const std::string key{'n', static_cast<char>('1' + k)};
        int nk = 0;
        if (auxpar(key.c_str(), "i", &nk, tag.c_str(), 1) > 0 && nk != n[k])
            refuse({"ERROR: " + key + " of " + tag + " is " + std::to_string(nk) + ", " + key + " of " + grdo +
                    " is " + std::to_string(n[k]) + ": the cubes must have one shape"});
    }
    const std::int64_t need = count(n[0]) * count(n[1]) * count(n[2]);
    // A history that had no text names no data: a file at the data path's
    // name is not measured (a data operation would empty it for the run).
    const bool no_history = !vakstr_empty_history_line(tag.c_str()).empty();
    const std::int64_t bytes = no_history ? 0 : kro_fileio_mod::kro_fio_data_bytes(tag_);
    if (bytes >= 0 && bytes / 4 < need)
        refuse({"ERROR: " + tag + " holds " + std::to_string(bytes / 4) + " samples, fewer than the " +
                    std::to_string(need) + " (n1*n2*n3) of " + grdo},
               tag_);
}

// A sample as the messages show it (any not-a-number as "nan").
std::string sample_text(double v) {
    if (std::isnan(v)) return "nan";
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// Stops the run (status 3) at the first sample of c that is not finite in
// single precision, its (x, y, z) position on vgrid's counts; what names the
// cube and cause(k) tells where sample k came from.
template <class Cause>
void check_finite(const cube& c, const base_struct_mod::vel_grid& vgrid, const std::string& what,
                  const Cause& cause) {
    if (base_vmath_mod::all_finite(c.data(), static_cast<std::int64_t>(c.size()))) return;
    std::int64_t k = 0;
    while (std::isfinite(c[k])) ++k;
    const std::int64_t nx = count(vgrid.ax.n), ny = count(vgrid.ay.n);
    const std::string at = "(" + std::to_string(k % nx + 1) + ", " + std::to_string(k / nx % ny + 1) + ", " +
                           std::to_string(k / (nx * ny) + 1) + ")";
    refuse({"ERROR: " + what + " has sample " + at + " = " + sample_text(c[k]) +
            ", not finite in single precision" + cause(k) + "; nothing is written"});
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

// V = V0 + step*S, sample by sample in single precision.
void along(cube& v, const cube& v0, float step, const cube& s) {
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = v0[k] + step * s[k];
}

// S divided by its largest magnitude (taken in single precision, divided in
// double); a direction that is zero everywhere or not finite stops the run.
void normalise(cube& s) {
    float biggest = 0.0f;
    bool finite = true;
    for (float x : s) {
        finite = finite && std::isfinite(x);
        biggest = std::max(biggest, std::fabs(x));
    }
    if (!finite || !(biggest > 0.0f))
        core::stop_program(
            [] { core::console_line("ERROR: the search direction has to be finite and not zero everywhere"); });
    const double norm = biggest;
    for (float& x : s) x = static_cast<float>(static_cast<double>(x) / norm);
}

}  // namespace

std::int32_t kro_sdstep_oper(std::string_view srch_, std::string_view grdo_,
                             const base_struct_mod::vel_grid& vgrid, const std::function<void()>& before_write) {
    check_real_cube(grdo_, "read");
    // An existing history of srch_ keeps its entries beside the new axes.
    check_real_cube(srch_, "written");
    cube srch = velocity_cube(vgrid, "the search direction (n1*n2*n3 of the gradient)");
    kro_fileio_mod::kro_fio_vmod_updt(srch, vgrid, grdo_, "reed");
    for (float& g : srch) g = 0.0f - g;
    check_finite(srch, vgrid, "the new " + core::trailing_blanks_dropped(srch_), [&](std::int64_t k) {
        return " (from " + core::trailing_blanks_dropped(grdo_) + " = " + sample_text(0.0f - srch[k]) + ")";
    });
    if (before_write) before_write();
    kro_fileio_mod::kro_fio_vmod_updt(srch, vgrid, srch_, "rite");
    return 0;
}

std::int32_t kro_cgstep_oper(std::string_view srch_, std::string_view grdo_,
                             std::string_view grdp_, const base_struct_mod::vel_grid& vgrid,
                             bool restart, const std::function<void()>& before_write) {
    check_real_cube(grdo_, "read");
    check_cube_of(grdp_, grdo_, vgrid);
    check_cube_of(srch_, grdo_, vgrid);
    cube grdo = velocity_cube(vgrid, "the old gradient (n1*n2*n3 of the gradient)");
    cube grdp = velocity_cube(vgrid, "the new gradient (n1*n2*n3 of the gradient)");
    cube srch = velocity_cube(vgrid, "the search direction (n1*n2*n3 of the gradient)");
    kro_fileio_mod::kro_fio_vmod_updt(grdo, vgrid, grdo_, "reed");
    kro_fileio_mod::kro_fio_vmod_updt(grdp, vgrid, grdp_, "reed");

    const double beta =
        restart ? 0.0 : cg_beta(grdo.data(), grdp.data(), static_cast<std::int64_t>(grdo.size()));

    kro_fileio_mod::kro_fio_vmod_updt(srch, vgrid, srch_, "reed");
    // The new direction goes into the cube of the previous gradient, which
    // is no longer needed; the previous direction stays for the message of
    // a sample that is not finite.
    cube& next = grdo;
    for (std::size_t k = 0; k < srch.size(); ++k) {
        const float minus_g = 0.0f - grdp[k];
        next[k] = static_cast<float>(static_cast<double>(minus_g) + static_cast<double>(srch[k]) * beta);
    }
    const std::string srch_name = core::trailing_blanks_dropped(srch_),
                      grdp_name = core::trailing_blanks_dropped(grdp_);
    check_finite(grdp, vgrid, grdp_name + ", the gradient to become " + core::trailing_blanks_dropped(grdo_) + ",",
                 [](std::int64_t) { return std::string(); });
    check_finite(next, vgrid, "the new " + srch_name, [&](std::int64_t k) {
        return " (from " + grdp_name + " = " + sample_text(grdp[k]) + ", " + srch_name + " = " +
               sample_text(srch[k]) + ", factor " + sample_text(beta) + ")";
    });
    if (before_write) before_write();
    kro_fileio_mod::kro_fio_vmod_updt(next, vgrid, srch_, "rite");
    kro_fileio_mod::kro_fio_vmod_updt(grdp, vgrid, grdo_, "rite");
    return 0;
}

std::int32_t kro_linsec_oper(std::string_view bvel_, std::string_view srch_,
                             const base_struct_mod::vel_grid& vgrid, std::int32_t nsrc, float& alph,
                             double& fobj, const trial_objective& objective) {
    if (nsrc < 1) core::stop_program([nsrc] { core::console_line("ERROR: nsrc has to be at least 1:", nsrc); });
    const float sfac = static_cast<float>(nsrc + 1) * 0.5f;
    cube v0 = velocity_cube(vgrid, "the starting velocity (n1*n2*n3 of the velocity)");
    cube s = velocity_cube(vgrid, "the search direction (n1*n2*n3 of the velocity)");
    cube v = velocity_cube(vgrid, "the trial velocity (n1*n2*n3 of the velocity)");
    kro_fileio_mod::kro_fio_vmod_updt(v0, vgrid, bvel_, "reed");
    kro_fileio_mod::kro_fio_vmod_updt(s, vgrid, srch_, "reed");
    normalise(s);

    std::vector<double> f(static_cast<std::size_t>(nsrc) + 1);
    for (std::int32_t i = 1; i <= nsrc; ++i) {
        along(v, v0, alph * static_cast<float>(i), s);
        kro_fileio_mod::kro_fio_vmod_updt(v, vgrid, bvel_, "rite");
        f[i] = objective(i);
    }
    std::int32_t iopt = 1;
    double fopt = f[1];
    for (std::int32_t i = 1; i <= nsrc; ++i) {
        if (f[i] <= fopt) {
            iopt = i;
            fopt = f[i];
        }
    }
    if (fobj >= f[iopt]) {
        const float step = static_cast<float>(iopt) * alph;
        along(v, v0, step, s);
        alph = step / sfac;
        fobj = f[iopt];
    } else {
        v = v0;
        alph = 0.5f * alph;
    }
    kro_fileio_mod::kro_fio_vmod_updt(v, vgrid, bvel_, "rite");
    return 0;
}

std::int32_t kro_linsec_oper(std::string_view csou_, std::string_view crec_, std::string_view bvel_,
                             std::string_view bimg_, std::string_view hess_, std::string_view srch_,
                             std::string_view imsk_, const base_struct_mod::vel_grid& vgrid,
                             const base_struct_mod::img_grid& igrid, const kro_struct_mod::hes_grid& hgrid,
                             std::int32_t nsrc, float& alph, double& fobj, float hcut, std::int32_t dsotyp,
                             bool dsorms, const core::FixStr<6>& objtyp, float objeps, bool grdfix) {
    if (!kro_restom_mod::objective_known(objtyp))
        core::stop_program(
            [] { core::console_line("ERROR: objtyp has to be one of <imgpow>, <offdso>, <combos>"); });
    if (kro_restom_mod::offset_weighted(objtyp)) kro_offdso_mod::kro_offdso_check(dsotyp);
    return kro_linsec_oper(bvel_, srch_, vgrid, nsrc, alph, fobj, [&](std::int32_t) {
        kro_kernel_mod::kro_kerimg_oper(true, false, csou_, crec_, bvel_, bimg_);
        double fi = 0.0;
        kro_restom_mod::kro_restom_oper(bimg_, hess_, imsk_, igrid, hgrid, fi, hcut, dsotyp, dsorms, objtyp,
                                        objeps, grdfix);
        return fi;
    });
}

}  // namespace kro_search_mod

/*
 * Replaces a stored image, one depth slice at a time, by the residual of a chosen objective and
 * returns the objective's value. kro_restom_oper picks the objective from its tag, checks the grid
 * and hands a Residual with the working slices to one of three functions, which read, mask,
 * transform and write back under the same image tag. Because the image is overwritten, a depth
 * must be read before it is written, and the normalised variants finish a reading pass over all
 * depths before the first write. kro_offdso_oper supplies the offset weights.
 */
#include "kro_restom_mod.h"

#include <cmath>
#include <string>

#include "console_line.h"
#include "farray.h"
#include "guarded_exit.h"
#include "kro_fileio_mod.h"
#include "kro_offdso_mod.h"

namespace kro_restom_mod {

using base_struct_mod::img_grid;
using kro_struct_mod::hes_grid;
using Slice = core::FArray<float, 4>;
using Plane = core::FArray<float, 2>;

namespace detail {

// Nearest 1-based sample to offset zero: o = -200, d = 20 gives t = 11.5 and index 11. The result
// may lie outside the axis, so the caller must check it.
std::int32_t zero_offset_index(const base_struct_mod::axis& a) {
    const float t = (0.0f - a.o) / a.d + 1.5f;
    // Converting a float outside the integer range is undefined, and d = 0 gives an infinity or
    // NaN. Such cases return 0, which is below any valid index.
    if (!std::isfinite(t) || t >= 2147483648.0f || t <= -2147483648.0f) return 0;
    return static_cast<std::int32_t>(t);
}

// Works in place from both ends towards the middle, on the first ihy plane only. Rising k reads
// each inner neighbour before it is overwritten: with nhx = 5 the values 1, 4, 9, 16, 25 become 3,
// 5, 9, -7, -9, the centre staying as it was. A single offset is left unchanged.
void difference_offsets(Slice& imag) {
    const auto nhx = imag.extent(0);
    // Without this an empty second extent would still be indexed at 1.
    if (imag.size() == 0) return;
    for (std::int64_t iy = 1; iy <= imag.extent(3); ++iy)
        for (std::int64_t ix = 1; ix <= imag.extent(2); ++ix)
            for (std::int64_t k = 1; k <= nhx / 2; ++k) {
                imag(k, 1, ix, iy) = imag(k + 1, 1, ix, iy) - imag(k, 1, ix, iy);
                imag(nhx - k + 1, 1, ix, iy) = imag(nhx - k, 1, ix, iy) - imag(nhx - k + 1, 1, ix, iy);
            }
}

}  // namespace detail

namespace {

constexpr float kEps = 1.1920929e-07f;  // 2^-23
constexpr float kHessEps = 1e-5f;

[[noreturn]] void refuse(const std::string& text) {
    core::stop_program([&] { core::console_line(text); });
}

// Sums in single precision within one slice; callers widen the result to double before adding it
// over depths.
float sum_sq(const Slice& a) {
    float s = 0.0f;
    for (float v : a) s += v * v;
    return s;
}

float sum_sq(const Plane& a) {
    float s = 0.0f;
    for (float v : a) s += v * v;
    return s;
}

// The state of one call: the grid, the tags and the working slices.
struct Residual {
    // The grid is held by reference and the tags as views, so the caller's objects must outlive
    // this struct.
    const img_grid& igrid;
    std::string_view bimg_;
    std::string_view imsk_;
    float hcut;
    std::int32_t dsotyp;
    std::int32_t nhx, nhy, nx, ny, nz;
    // 0 means not yet located. find_zero_offset must run before any method that reads or changes
    // the zero-offset plane.
    std::int32_t jhx0 = 0, jhy0 = 0;
    Slice imag;
    Plane imsk;

    Residual(const img_grid& g, std::string_view bimg, std::string_view imsk_tag, float cut,
             std::int32_t typ)
        : igrid(g), bimg_(bimg), imsk_(imsk_tag), hcut(cut), dsotyp(typ), nhx(g.ahx.n),
          nhy(g.ahy.n), nx(g.ax.n), ny(g.ay.n), nz(g.az.n) {
        imag.resize(nhx, nhy, nx, ny);
        imsk.resize(nx, ny);
    }

    // R(iz): the slice, masked when the image has a mask.
    void read(std::int32_t iz) {
        kro_fileio_mod::kro_fio_imag_updt(imag, igrid, iz, bimg_, "reed");
        // Masking is repeated on every read, so the energy pass and the residual pass of a
        // normalised objective see the same values.
        if (!igrid.imgmsk) return;
        kro_fileio_mod::kro_fio_imsk_updt(imsk, igrid, iz, imsk_, "reed");
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix)
                for (std::int32_t ihy = 1; ihy <= nhy; ++ihy)
                    for (std::int32_t ihx = 1; ihx <= nhx; ++ihx) imag(ihx, ihy, ix, iy) *= imsk(ix, iy);
    }

    // W(iz).
    void write(std::int32_t iz) { kro_fileio_mod::kro_fio_imag_updt(imag, igrid, iz, bimg_, "rite"); }

    void weight(Slice& a) const { kro_offdso_mod::kro_offdso_oper(a, igrid.ahx, igrid.ahy, hcut, dsotyp); }

    void zero_offset_plane(Plane& istk) const {
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) istk(ix, iy) = imag(jhx0, jhy0, ix, iy);
    }

    // First pass of the column normalisation: energies of I (E) and of W I
    // (D) per lateral column over every depth and offset.
    void column_energies(Plane& rms_img, Plane& rms_dso, Slice& temp) {
        rms_img.fill(0.0f);
        rms_dso.fill(0.0f);
        for (std::int32_t iz = 1; iz <= nz; ++iz) {
            read(iz);
            temp = imag;
            weight(temp);
            for (std::int32_t iy = 1; iy <= ny; ++iy)
                for (std::int32_t ix = 1; ix <= nx; ++ix)
                    for (std::int32_t ihy = 1; ihy <= nhy; ++ihy)
                        for (std::int32_t ihx = 1; ihx <= nhx; ++ihx) {
                            const float i = imag(ihx, ihy, ix, iy);
                            const float t = temp(ihx, ihy, ix, iy);
                            rms_img(ix, iy) += i * i;
                            rms_dso(ix, iy) += t * t;
                        }
        }
    }

    // Sum over the columns of D/(E + eps).
    float column_ratio(const Plane& rms_img, const Plane& rms_dso) const {
        float s = 0.0f;
        // A column that is zero throughout, for instance masked out, has D = E = 0 and adds 0,
        // since kEps keeps the divisor above zero.
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) s += rms_dso(ix, iy) / (rms_img(ix, iy) + kEps);
        return s;
    }

    // imag <- ((W W I) E - I D)/(E + eps)^2, two divisions; temp holds W W I.
    void normalised_residual(const Slice& temp, const Plane& rms_img, const Plane& rms_dso) {
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) {
                const float e = rms_img(ix, iy), d = rms_dso(ix, iy);
                for (std::int32_t ihy = 1; ihy <= nhy; ++ihy)
                    for (std::int32_t ihx = 1; ihx <= nhx; ++ihx) {
                        float& v = imag(ihx, ihy, ix, iy);
                        // Follows the derivative of D/(2E). For I = 1, 2 with weights 0, 0.5, E =
                        // 5 and D = 1, so the results are about -1/25 = -0.04 and (0.5 * 5 - 2)/25
                        // = 0.02. Dividing twice avoids forming the square of e, which would
                        // overflow single precision from about 1.8e19.
                        v = ((temp(ihx, ihy, ix, iy) * e - v * d) / (e + kEps)) / (e + kEps);
                    }
            }
    }

    void subtract_zero_offset(const Plane& istk, float objeps) {
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) imag(jhx0, jhy0, ix, iy) -= objeps * istk(ix, iy);
    }

    void clear_zero_offset() {
        for (std::int32_t iy = 1; iy <= ny; ++iy)
            for (std::int32_t ix = 1; ix <= nx; ++ix) imag(jhx0, jhy0, ix, iy) = 0.0f;
    }
};

void check_grid(const img_grid& igrid) {
    if (igrid.cpximg) refuse("ERROR: kro_restom_oper: the image must be real");
    // An unstacked image passes only if asx and asy both have one sample, as the slices here have
    // no shot index.
    if (!igrid.stkimg && (igrid.asx.n != 1 || igrid.asy.n != 1))
        refuse("ERROR: kro_restom_oper: the image must be stacked over shots");
}

void find_zero_offset(Residual& r) {
    r.jhx0 = detail::zero_offset_index(r.igrid.ahx);
    r.jhy0 = detail::zero_offset_index(r.igrid.ahy);
    // Also catches the 0 that zero_offset_index returns for an unusable axis.
    if (r.jhx0 < 1 || r.jhx0 > r.nhx || r.jhy0 < 1 || r.jhy0 > r.nhy)
        core::stop_program([&] {
            core::console_line("ERROR: kro_restom_oper: zero offset outside the offset axes: jhx0, jhy0 =",
                               r.jhx0, r.jhy0);
        });
}

// The power enters fobj with a minus sign, so lowering fobj raises the power. Without Hessian
// scaling a sample of 3 adds -4.5 and is written back as -3.
void image_power(Residual& r, std::string_view hess_, bool wnthes, double& fobj) {
    Slice htmp;
    if (wnthes) htmp.resize(r.nhx, r.nhy, r.nx, r.ny);
    fobj = 0.0;
    for (std::int32_t iz = 1; iz <= r.nz; ++iz) {
        r.read(iz);
        if (wnthes) {
            kro_fileio_mod::kro_fio_imag_updt(htmp, r.igrid, iz, hess_, "reed");
            float s = 0.0f;
            // Flat indexing pairs the right elements because htmp is sized with the same four
            // extents as imag. kHessEps keeps a zero in htmp from dividing by zero.
            for (std::size_t k = 0; k < r.imag.size(); ++k) {
                const float i = r.imag[k];
                s += i * i / (htmp[k] + kHessEps);
            }
            fobj -= static_cast<double>(s);
            for (std::size_t k = 0; k < r.imag.size(); ++k)
                r.imag[k] = -r.imag[k] / std::sqrt(htmp[k] + kHessEps);
        } else {
            fobj -= static_cast<double>(0.5f * sum_sq(r.imag));
            for (float& v : r.imag) v = -v;
        }
        r.write(iz);
    }
}

void offset_semblance(Residual& r, bool dsorms, bool grdfix, double& fobj) {
    if (!dsorms) {
        fobj = 0.0;
        for (std::int32_t iz = 1; iz <= r.nz; ++iz) {
            r.read(iz);
            r.weight(r.imag);
            // Must stand between the two weightings: a sample of 4 with weight 0.5 adds 0.5 * 2 *
            // 2 = 2 here, and the second weighting turns it into 1 for the residual.
            fobj += static_cast<double>(0.5f * sum_sq(r.imag));
            r.weight(r.imag);
            if (grdfix) detail::difference_offsets(r.imag);
            r.write(iz);
        }
        return;
    }
    Plane rms_img(r.nx, r.ny), rms_dso(r.nx, r.ny);
    Slice temp(r.nhx, r.nhy, r.nx, r.ny);
    // Both energies cover the full depth range, so they must be complete before the loop below
    // starts replacing the image they are computed from.
    r.column_energies(rms_img, rms_dso, temp);
    fobj = static_cast<double>(0.5f * r.column_ratio(rms_img, rms_dso));
    for (std::int32_t iz = 1; iz <= r.nz; ++iz) {
        r.read(iz);
        temp = r.imag;
        r.weight(temp);
        r.weight(temp);
        r.normalised_residual(temp, rms_img, rms_dso);
        if (grdfix) {
            detail::difference_offsets(r.imag);
            // Clearing comes after the differences, since neighbours of the zero offset may use
            // its value; clearing first would change them too.
            r.clear_zero_offset();
        }
        r.write(iz);
    }
}

// Adds the offset term and, scaled by objeps, the negative power of the zero-offset plane. The
// residual is that of the offset term with objeps times this plane taken off at zero offset.
void combination(Residual& r, bool dsorms, float objeps, double& fobj) {
    Plane istk(r.nx, r.ny);
    double offset_sum = 0.0, power_sum = 0.0;
    if (!dsorms) {
        for (std::int32_t iz = 1; iz <= r.nz; ++iz) {
            r.read(iz);
            // Saved before weighting, which scales the plane and, for hcut of 0 or more, sets it
            // to 0 at an exact zero offset.
            r.zero_offset_plane(istk);
            r.weight(r.imag);
            offset_sum += static_cast<double>(sum_sq(r.imag));
            power_sum -= static_cast<double>(sum_sq(istk));
            r.weight(r.imag);
            r.subtract_zero_offset(istk, objeps);
            r.write(iz);
        }
    } else {
        Plane rms_img(r.nx, r.ny), rms_dso(r.nx, r.ny);
        Slice temp(r.nhx, r.nhy, r.nx, r.ny);
        // As in offset_semblance, this pass must end before the first write.
        r.column_energies(rms_img, rms_dso, temp);
        offset_sum = static_cast<double>(r.column_ratio(rms_img, rms_dso));
        for (std::int32_t iz = 1; iz <= r.nz; ++iz) {
            r.read(iz);
            temp = r.imag;
            r.zero_offset_plane(istk);
            r.weight(temp);
            r.weight(temp);
            power_sum -= static_cast<double>(sum_sq(istk));
            r.normalised_residual(temp, rms_img, rms_dso);
            r.subtract_zero_offset(istk, objeps);
            r.write(iz);
        }
    }
    // Half is applied once to both sums: offset_sum = 10, power_sum = -4 and objeps = 0.5 give 0.5
    // * (10 - 2) = 4.
    fobj = 0.5 * (offset_sum + static_cast<double>(objeps) * power_sum);
}

}  // namespace

bool objective_known(const core::FixStr<6>& objtyp) {
    return objtyp == "imgpow" || objtyp == "offdso" || objtyp == "combos";
}

// These are the objectives whose path calls weight, so only they use hcut and dsotyp.
bool offset_weighted(const core::FixStr<6>& objtyp) { return objtyp == "offdso" || objtyp == "combos"; }

// An unknown objtyp returns 0 with fobj and the image untouched, the same value as success;
// objective_known tells the two apart beforehand.
std::int32_t kro_restom_oper(std::string_view bimg_, std::string_view hess_, std::string_view imsk_,
                             const img_grid& igrid, const hes_grid& hgrid, double& fobj, float hcut,
                             std::int32_t dsotyp, bool dsorms, const core::FixStr<6>& objtyp,
                             float objeps, bool grdfix) {
    enum class Obj { power, semblance, combined };
    Obj obj;
    if (objtyp == "imgpow")
        obj = Obj::power;
    else if (objtyp == "offdso")
        obj = Obj::semblance;
    else if (objtyp == "combos")
        obj = Obj::combined;
    else
        return 0;

    check_grid(igrid);
    Residual r(igrid, bimg_, imsk_, hcut, dsotyp);
    // The index is looked up only where it is used, so the other cases also accept offset axes
    // that do not contain zero.
    if (obj == Obj::combined || (obj == Obj::semblance && dsorms && grdfix)) find_zero_offset(r);

    switch (obj) {
        case Obj::power: image_power(r, hess_, hgrid.wnthes, fobj); break;
        case Obj::semblance: offset_semblance(r, dsorms, grdfix, fobj); break;
        case Obj::combined: combination(r, dsorms, objeps, fobj); break;
    }
    return 0;
}

}  // namespace kro_restom_mod

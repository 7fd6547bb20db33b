// History set-up of each operator mode: fills the grid records from the
// input histories and the command line, checks that the inputs agree and
// writes the histories of the mode's output data sets. Tags are the kernel's
// blank-padded tag fields; the data sets are open before the call.
#pragma once

#include <functional>
#include <string_view>

#include "base_struct_mod.h"
#include "kro_struct_mod.h"

namespace kro_histos_mod {

using tag = std::string_view;

// Modelling of receiver data from an image.
void kro_histos_imgfwd(base_struct_mod::dat_grid& dgrid, base_struct_mod::pro_grid& pgrid,
                       base_struct_mod::vel_grid& vgrid, base_struct_mod::img_grid& igrid,
                       tag csou_, tag crec_, tag bvel_, tag bimg_);

// Migration of receiver data into an image.
void kro_histos_imgadj(base_struct_mod::dat_grid& dgrid, base_struct_mod::pro_grid& pgrid,
                       base_struct_mod::vel_grid& vgrid, base_struct_mod::img_grid& igrid,
                       tag csou_, tag crec_, tag bvel_, tag bimg_, tag hsou_);

// Reads and writes nothing.
void kro_histos_imginv();

// Tomography forward: velocity perturbation to image perturbation.
void kro_histos_tomfwd(base_struct_mod::dat_grid& dgrid, base_struct_mod::pro_grid& pgrid,
                       base_struct_mod::vel_grid& vgrid, base_struct_mod::img_grid& igrid,
                       tag csou_, tag crec_, tag bvel_, tag dvel_, tag dimg_);

// Tomography adjoint: image perturbation to velocity perturbation and
// illumination.
void kro_histos_tomadj(base_struct_mod::dat_grid& dgrid, base_struct_mod::pro_grid& pgrid,
                       base_struct_mod::vel_grid& vgrid, base_struct_mod::img_grid& igrid,
                       tag csou_, tag crec_, tag bvel_, tag dvel_, tag dimg_, tag sril_);

// Inversion: image, optional Hessian, gradient and search-direction cubes.
void kro_histos_tominv(base_struct_mod::dat_grid& dgrid, base_struct_mod::pro_grid& pgrid,
                       base_struct_mod::vel_grid& vgrid, base_struct_mod::img_grid& igrid,
                       kro_struct_mod::hes_grid& hgrid, tag csou_, tag crec_, tag bvel_,
                       tag bimg_, tag hess_, tag grdo_, tag grdp_, tag srch_);

// Diagonal Hessian; sfnc_ is not used.
void kro_histos_hesian(base_struct_mod::dat_grid& dgrid, base_struct_mod::pro_grid& pgrid,
                       base_struct_mod::vel_grid& vgrid, base_struct_mod::img_grid& igrid,
                       kro_struct_mod::hes_grid& hgrid, tag sfnc_, tag gsou_, tag grec_,
                       tag bvel_, tag hess_);

// History of a recorded wavefield on the first shot group's propagation
// grid: x, y, frequency, depth step, shot; esize 8.
void kro_histos_wfld(const base_struct_mod::dat_grid& dgrid,
                     const base_struct_mod::pro_grid& pgrid, tag filetag);

// From kro_histos_hold on, the entries the procedures above make in output
// histories are held in memory (what an earlier hold kept and nothing wrote
// is dropped); kro_histos_write writes them, in the order they were made,
// and ends the holding. A run that is refused in between leaves every
// output history as it was. From kro_histos_hold on, every output is kept
// (keep_6_outputs.h), one the run creates from its creation and the others before
// their first entry is written: a run that stops later
// puts its outputs back as they were, one that ends well calls
// vakkeep_release. A run that writes no data after these entries (the
// memory report) passes data_follow false: only the histories are kept.
void kro_histos_hold();
void kro_histos_write(bool data_follow = true);

namespace detail {
// The set-up of the adjoint tomography: receiver, frequency and shot axes
// from the history `data` (the receiver data, or the source data where no
// receiver data are read), source counts, offsets, padding, velocity and
// image grids; `check` runs after the image axes are read and before the
// velocity axes go into the histories of dvel_ and sril_.
void tomography_adjoint(base_struct_mod::dat_grid& dgrid, base_struct_mod::pro_grid& pgrid,
                        base_struct_mod::vel_grid& vgrid, base_struct_mod::img_grid& igrid, tag data,
                        tag csou_, tag bvel_, tag dvel_, tag dimg_, tag sril_,
                        const std::function<void()>& check);
}  // namespace detail

}  // namespace kro_histos_mod

// Per-shot geometry, and the placement of source and receiver traces on the
// propagation grid (adjoint) and their extraction from it (forward).
#pragma once

#include <complex>
#include <cstdint>

#include "base_struct_mod.h"
#include "farray.h"
#include "kro_struct_mod.h"

namespace kro_glocal_mod {

using cplx = std::complex<float>;

// Places shot group ish (source position, receivers when they are offsets)
// and builds its propagation grid, output window and velocity windows.
// Receivers or a source point outside the propagation grid stop the program.
// Returns 0.
int kro_glocal(base_struct_mod::pro_grid& pgrid, base_struct_mod::out_grid& ogrid,
               base_struct_mod::vel_grid& vgrid, base_struct_mod::dat_grid& dgrid,
               const base_struct_mod::img_grid& igrid, const kro_struct_mod::hes_grid& hgrid, std::int32_t ish);

// Source traces csou(trace, frequency) <-> wavefield wfds(x, y, frequency);
// the traces are placed and taken conjugated. Returns 0.
int kro_wfs_init(bool adj, bool add, core::FArray<cplx, 3>& wfds, core::FArray<cplx, 2>& csou,
                 const base_struct_mod::dat_grid& dgrid, const base_struct_mod::pro_grid& pgrid);

// Receiver traces crec(trace, frequency) <-> wavefield wfdr(x, y, frequency).
// Returns 0.
int kro_wfr_init(bool adj, bool add, core::FArray<cplx, 3>& wfdr, core::FArray<cplx, 2>& crec,
                 const base_struct_mod::dat_grid& dgrid, const base_struct_mod::pro_grid& pgrid);

// The same pairs on level lev of a stored wavefield w(x, y, frequency, level).
int kro_wfs_init(bool adj, bool add, core::FArray<cplx, 4>& wfds, std::int64_t lev, core::FArray<cplx, 2>& csou,
                 const base_struct_mod::dat_grid& dgrid, const base_struct_mod::pro_grid& pgrid);
int kro_wfr_init(bool adj, bool add, core::FArray<cplx, 4>& wfdr, std::int64_t lev, core::FArray<cplx, 2>& crec,
                 const base_struct_mod::dat_grid& dgrid, const base_struct_mod::pro_grid& pgrid);

// Trace placement of one side made per shot group: forward the traces are
// taken from the wavefield, adjoint they are placed on it; add as in
// kro_wfs_init and kro_wfr_init, whose operator this is. The grids must
// outlive it.
class injection_op {
public:
    injection_op(bool source, const base_struct_mod::dat_grid& dgrid, const base_struct_mod::pro_grid& pgrid)
        : source_(source), dgrid_(&dgrid), pgrid_(&pgrid) {}
    void operator()(bool adj, bool add, core::FArray<cplx, 3>& wfld, core::FArray<cplx, 2>& traces) const {
        if (source_)
            kro_wfs_init(adj, add, wfld, traces, *dgrid_, *pgrid_);
        else
            kro_wfr_init(adj, add, wfld, traces, *dgrid_, *pgrid_);
    }

private:
    bool source_;
    const base_struct_mod::dat_grid* dgrid_;
    const base_struct_mod::pro_grid* pgrid_;
};

}  // namespace kro_glocal_mod

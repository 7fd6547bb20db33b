// Window access to the inversion data sets by tag: depth slices of images,
// of the Hessian and of velocity-shaped cubes, frequency blocks of traces,
// of the source function and of stored wavefields, whole cubes, and the zero
// fills of output data sets.
//
// `flag` is a four-character word: "reed" reads into the array, "rite"
// writes from it; any other word is fatal. A failed or refused window read or
// write is fatal, and so is an array smaller than the window. Cube sizes come
// from the grid records, never from the histories.
#pragma once

#include <complex>
#include <cstdint>
#include <string_view>

#include "base_struct_mod.h"
#include "farray.h"
#include "kro_struct_mod.h"

namespace kro_fileio_mod {

using cplx = std::complex<float>;

// ---- slices and blocks of the operator kernels ---------------------------

// Image slice modl(hx, hy, x, y) at depth jz of shot position (jsx, jsy):
// the output grid's window of the image cube.
void kro_fio_rimg(core::FArray<float, 4>& modl, const base_struct_mod::img_grid& igrid,
                  const base_struct_mod::out_grid& ogrid, std::int32_t jz, std::int32_t jsx,
                  std::int32_t jsy, std::string_view filetag, std::string_view flag);
void kro_fio_cimg(core::FArray<cplx, 4>& modl, const base_struct_mod::img_grid& igrid,
                  const base_struct_mod::out_grid& ogrid, std::int32_t jz, std::int32_t jsx,
                  std::int32_t jsy, std::string_view filetag, std::string_view flag);
// Hessian slice: cube on the model axes, window from the output grid.
void kro_fio_hess(core::FArray<float, 4>& hess, const kro_struct_mod::hes_grid& hgrid,
                  const base_struct_mod::out_grid& ogrid, std::int32_t jz, std::int32_t jsx,
                  std::int32_t jsy, std::string_view filetag, std::string_view flag);

// Traces crec(trace, frequency) of shot ish, frequencies indw .. indw+nws-1.
void kro_fio_crec(core::FArray<cplx, 2>& crec, const base_struct_mod::dat_grid& dgrid,
                  std::int32_t indw, std::int32_t nws, std::int32_t ish, std::string_view filetag,
                  std::string_view flag);
// Source traces: record ish when dgrid.comsou, else record 1 for every shot.
void kro_fio_csou(core::FArray<cplx, 2>& csou, const base_struct_mod::dat_grid& dgrid,
                  std::int32_t indw, std::int32_t nws, std::int32_t ish, std::string_view filetag,
                  std::string_view flag);
// Source function, frequencies iws .. iws+nws-1; a read leaves the elements
// beyond the first nws as they were.
void kro_fio_sfnc(core::FArray<cplx, 1>& sfnc, const base_struct_mod::dat_grid& dgrid,
                  std::int32_t iws, std::int32_t nws, std::string_view filetag,
                  std::string_view flag);
// Velocity-shaped slice vmod(x, y) on the propagation grid's lateral box at
// depth indz of the velocity grid. After a write the array is all zeros.
void kro_fio_velo(core::FArray<float, 2>& vmod, const base_struct_mod::vel_grid& vgrid,
                  const base_struct_mod::pro_grid& pgrid, std::int32_t indz,
                  std::string_view filetag, std::string_view flag);
// Wavefield wfld(x, y, frequency, depth step) of shot ish: frequency planes
// 1 .. nws of depth steps 1 .. nzstep move; further planes are left out.
void kro_fio_wfld(core::FArray<cplx, 4>& wfld, const base_struct_mod::dat_grid& dgrid,
                  const base_struct_mod::pro_grid& pgrid, std::int32_t indw, std::int32_t nws,
                  std::int32_t ish, std::string_view filetag, std::string_view flag);

// ---- whole cubes and depth slices -----------------------------------------

// Depth slice jz, imag(hx, hy, x, y), of a stacked image.
void kro_fio_imag_updt(core::FArray<float, 4>& imag, const base_struct_mod::img_grid& igrid,
                       std::int32_t jz, std::string_view filetag, std::string_view flag);
// Image volume istk(x, y, z) at the subsurface offset nearest to zero.
void kro_fio_istk_updt(core::FArray<float, 3>& istk, const base_struct_mod::img_grid& igrid,
                       std::string_view filetag, std::string_view flag);
// Depth slice jz, imsk(x, y), of a mask on the image grid.
void kro_fio_imsk_updt(core::FArray<float, 2>& imsk, const base_struct_mod::img_grid& igrid,
                       std::int32_t jz, std::string_view filetag, std::string_view flag);
// Whole velocity-shaped cube vmod(x, y, z).
void kro_fio_vmod_updt(core::FArray<float, 3>& vmod, const base_struct_mod::vel_grid& vgrid,
                       std::string_view filetag, std::string_view flag);

// Bytes the data of filetag hold (-1 when they cannot be measured); the data
// position is left at the start.
std::int64_t kro_fio_data_bytes(std::string_view filetag);

// ---- zero fills -------------------------------------------------------------
// Each writes the cube's whole sample count of zeros from the start of the
// data; data beyond it stay as they were.

void kro_fio_rimg_init(const base_struct_mod::img_grid& igrid, std::string_view filetag);
void kro_fio_cimg_init(const base_struct_mod::img_grid& igrid, std::string_view filetag);
void kro_fio_hess_init(const kro_struct_mod::hes_grid& hgrid, std::string_view filetag);
void kro_fio_crec_init(const base_struct_mod::dat_grid& dgrid, std::string_view filetag);
void kro_fio_dvel_init(const base_struct_mod::vel_grid& vgrid, std::string_view filetag);

namespace detail {
// Writes nrec records of reclen zero samples (esize 4 real, 8 complex) from
// the start of the data; a record is written in pieces of at most max_bytes.
void zero_fill(std::string_view filetag, std::int64_t reclen, std::int64_t nrec, int esize,
               std::int64_t max_bytes, const char* who);
}  // namespace detail

}  // namespace kro_fileio_mod

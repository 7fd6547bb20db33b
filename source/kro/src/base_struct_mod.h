// Grid records shared by the base and kro modules: one regular axis, the
// recorded-data geometry, the velocity, propagation, output and image grids,
// and the partition of an axis into blocks. Every field starts at zero
// (counts 0, reals 0.0, flags false, arrays unallocated); copies own their
// arrays.
#pragma once

#include <complex>
#include <cstdint>

#include "farray.h"
#include "fixstr.h"

namespace base_struct_mod {

// One regular axis: sample i (from 1) lies at o + (i-1)*d.
struct axis {
    std::int32_t n = 0;
    float d = 0.0f;
    float o = 0.0f;
};

// Recorded-data geometry.
struct dat_grid {
    axis aw;   // frequency
    axis at;   // time
    axis asx;  // shot x
    axis asy;  // shot y
    axis asz;  // shot depth
    axis agx;  // receiver x (origin is an offset when `offset`)
    axis agy;  // receiver y
    axis agz;  // receiver depth
    axis acs;
    std::int32_t ntrg = 0;  // receiver traces per shot
    std::int32_t nshg = 0;  // shots of the receiver data
    std::int32_t ntrs = 0;  // traces per source record
    std::int32_t nshs = 0;  // source records
    float sx = 0.0f;        // current source position
    float sy = 0.0f;
    float sz = 0.0f;
    float gxmin_save = 0.0f;  // receiver origins as read (offsets)
    float gymin_save = 0.0f;
    core::FArray<float, 2> hsou;  // shot table (2, nshg): x, y per shot
    bool hdrsou = false;
    bool hdrrec = false;
    bool radian = false;
    bool offset = false;
    bool comsou = false;
    bool smtsou = false;
};

// Velocity-model grid and the current shot's windows in it.
struct vel_grid {
    axis ax;
    axis ay;
    axis az;
    std::int32_t index_provel_xmin = 0;
    std::int32_t index_provel_xmax = 0;
    std::int32_t index_provel_ymin = 0;
    std::int32_t index_provel_ymax = 0;
    std::int32_t index_provel_zmin = 0;
    std::int32_t index_provel_zmax = 0;
    std::int32_t index_imgvel_xmin = 0;
    std::int32_t index_imgvel_xmax = 0;
    std::int32_t index_imgvel_ymin = 0;
    std::int32_t index_imgvel_ymax = 0;
    std::int32_t index_imgvel_zmin = 0;
    std::int32_t index_imgvel_zmax = 0;
    bool grdmsk = false;
};

// Lateral geometry of a frequency slice: nx by ny samples dx and dy apart.
struct slice_geom {
    std::int32_t nx = 0;
    std::int32_t ny = 0;
    float dx = 0.0f;
    float dy = 0.0f;
};

// Settings of the finite-difference extrapolators: dip of the splitting
// (pdip), stabilising term (trick), boundary factor (bndp), neighbour-product
// rows (bullet) and the wavenumber-domain error filter (errflt).
struct fd_settings {
    std::int32_t pdip = 0;
    float trick = 0.0f;
    std::complex<float> bndp{0.0f, 0.0f};
    bool bullet = false;
    bool errflt = false;
};

// Extrapolator keyword, number of reference velocities and the
// finite-difference settings.
struct extrap_settings {
    core::FixStr<5> oper;
    std::int32_t nvrf = 0;
    fd_settings fd;
};

// Propagation grid of the current shot and the extrapolation settings.
struct pro_grid {
    axis ax;
    axis ay;
    axis az;
    float sx = 0.0f;
    float sy = 0.0f;
    float sz = 0.0f;
    float avx = 0.0f;
    float avy = 0.0f;
    float avz = 0.0f;
    float gxmin = 0.0f;
    float gymin = 0.0f;
    float gzmin = 0.0f;
    float gxmax = 0.0f;
    float gymax = 0.0f;
    float gzmax = 0.0f;
    float vsfc = 0.0f;
    std::int32_t index_datpro_sx = 0;
    std::int32_t index_datpro_sy = 0;
    std::int32_t index_datpro_sz = 0;
    std::int32_t index_recpro_xmin = 0;
    std::int32_t index_recpro_xmax = 0;
    std::int32_t index_recpro_ymin = 0;
    std::int32_t index_recpro_ymax = 0;
    std::int32_t index_recpro_zmin = 0;
    std::int32_t index_recpro_zmax = 0;
    std::int32_t nxpad_beg = 0;
    std::int32_t nxpad_end = 0;
    std::int32_t nypad_beg = 0;
    std::int32_t nypad_end = 0;
    std::int32_t nzpad_beg = 0;
    std::int32_t nzpad_end = 0;
    std::int32_t nzstep = 0;
    std::int32_t ntstep = 0;
    std::int32_t ntpx = 0;
    std::int32_t ntpy = 0;
    std::int32_t opsign = 0;
    core::FixStr<6> mode;
    extrap_settings extrap;  // extrapolator keywords of the run
    bool srcbnd = false;
    bool recbnd = false;
};

// Part of the image grid covered by the current shot's propagation grid.
struct out_grid {
    axis ax;
    axis ay;
    axis az;
    axis ahx;
    axis ahy;
    axis ahz;
    axis aht;
    std::int32_t index_outimg_xmin = 0;
    std::int32_t index_outimg_xmax = 0;
    std::int32_t index_outimg_ymin = 0;
    std::int32_t index_outimg_ymax = 0;
    std::int32_t index_outimg_zmin = 0;
    std::int32_t index_outimg_zmax = 0;
    std::int32_t index_outpro_xmin = 0;
    std::int32_t index_outpro_xmax = 0;
    std::int32_t index_outpro_ymin = 0;
    std::int32_t index_outpro_ymax = 0;
    std::int32_t index_outpro_zmin = 0;
    std::int32_t index_outpro_zmax = 0;
    std::int32_t image_jx = 0;
    std::int32_t image_jy = 0;
    std::int32_t image_jz = 0;
};

// Extended image grid.
struct img_grid {
    axis ax;
    axis ay;
    axis az;
    axis ahx;
    axis ahy;
    axis ahz;
    axis aht;
    axis asx;
    axis asy;
    std::int32_t image_jx = 0;
    std::int32_t image_jy = 0;
    std::int32_t image_jz = 0;
    float image_xmin = 0.0f;
    float image_xmax = 0.0f;
    float image_dx = 0.0f;
    float image_ymin = 0.0f;
    float image_ymax = 0.0f;
    float image_dy = 0.0f;
    float image_zmin = 0.0f;
    float image_zmax = 0.0f;
    float image_dz = 0.0f;
    bool wntimg = false;
    bool stkimg = false;
    bool cpximg = false;
    bool imgmsk = false;
};

// Partition of an axis into blocks of ns samples.
struct block {
    std::int32_t ns = 0;      // samples per block (input)
    std::int32_t nb = 0;      // number of blocks
    std::int32_t nb_res = 0;  // samples in the short last block, else 0
    float ds = 0.0f;          // sampling interval of the axis
    core::FArray<float, 1> os;           // origin of each block
    core::FArray<std::int32_t, 1> blen;  // length of each block
    core::FArray<std::int32_t, 1> indx;  // first sample (from 1) of each block
    bool bres = false;                   // the last block is short
};

}  // namespace base_struct_mod

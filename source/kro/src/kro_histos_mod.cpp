/*
 * Sets up the grids of each run mode from history files and parameters, and writes the histories
 * of its outputs. A mode function fills the acquisition axes, compares source and receiver counts,
 * then reads padding and the velocity axes, and last derives the image or Hessian axes. Velocity
 * must come before the image steps, which divide by its sampling. Output entries pass through
 * entry(), which writes them at once or queues them until kro_histos_write replays them in order.
 * Inconsistent input ends the run through fail().
 */
#include "kro_histos_mod.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base_ioutil_mod.h"
#include "console_line.h"
#include "fixstr.h"
#include "keep_6_outputs.h"
#include "vak.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace kro_histos_mod {

using base_ioutil_mod::hinaxis;
using base_struct_mod::axis;
using base_struct_mod::dat_grid;
using base_struct_mod::img_grid;
using base_struct_mod::pro_grid;
using base_struct_mod::vel_grid;
using kro_struct_mod::hes_grid;

namespace {

// The module's state: the output-history entries held since
// kro_histos_hold, in the order they were made, each with its tag; from
// kro_histos_hold on, the outputs of the run are kept (keep_6_outputs.h): those it
// creates from their creation, the others before their first entry is
// written.
struct held_entries {
    // True between kro_histos_hold and kro_histos_write; while it is set, entry() queues instead
    // of writing.
    bool holding = false;
    // Set by kro_histos_hold and not cleared by kro_histos_write, so entries made after the replay
    // still have their file kept before they are written directly.
    bool keeping = false;
    std::vector<std::pair<std::string, std::function<void()>>> entries;
};

held_entries& held() {
    static held_entries h;
    return h;
}

// Does nothing until kro_histos_hold has run. Direct entries use the default data = true, while
// the replay passes on its own flag.
void keep(const std::string& file, bool data = true) {
    if (held().keeping) vakstr_keep(core::trailing_blanks_dropped(file).c_str(), data);
}

// Writes an entry of an output history now, or holds it.
void entry(tag file, std::function<void()> write) {
    if (held().holding) {
        held().entries.emplace_back(std::string(file), std::move(write));
    } else {
        keep(std::string(file));
        write();
    }
}

[[noreturn]] void fail(std::string_view message) { erexit(std::string(message).c_str()); }

void houaxis(tag file, const axis& a, int ndim) {
    // The closure owns copies of the tag and the axis, so a queued entry writes the values of this
    // moment even if the caller changes its grid before the replay.
    entry(file, [file = std::string(file), a, ndim] { base_ioutil_mod::houaxis(file, a, ndim); });
}

void put_label(tag file, std::string_view key, std::string_view value) {
    entry(file, [file = std::string(file), key = std::string(key), value = std::string(value)] {
        vak::to_history_char(key, value, file);
    });
}

void put_esize(tag file, std::int32_t esize) {
    entry(file, [file = std::string(file), esize] { vak::to_history_int("esize", esize, file); });
}

// A trace or shot count from two axis lengths; a negative length or a
// product past a 4-byte integer ends the run.
std::int32_t count(std::int32_t a, std::int32_t b, std::string_view name) {
    // Widened before multiplying: 65536 by 65536 is 4294967296, which 32 bits could not hold. The
    // signs are tested one by one because two negative lengths give a positive product. A zero
    // length passes and gives a count of 0.
    const std::int64_t c = static_cast<std::int64_t>(a) * b;
    if (a < 0 || b < 0 || c > std::numeric_limits<std::int32_t>::max())
        fail(std::string("ERROR: ") + std::string(name) + " is negative or too large");
    return static_cast<std::int32_t>(c);
}

axis make_axis(std::int32_t n, float d, float o) {
    axis a;
    a.n = n;
    a.d = d;
    a.o = o;
    return a;
}

// Step R: receiver, frequency and shot axes of the receiver history.
void receivers(dat_grid& dgrid, tag rec, bool shots) {
    hinaxis(rec, dgrid.agx, 1);
    hinaxis(rec, dgrid.agy, 2);
    hinaxis(rec, dgrid.aw, 3);
    dgrid.ntrg = count(dgrid.agx.n, dgrid.agy.n, "dgrid%ntrg");
    // Without shots, asx, asy and nshg keep their content and the caller has to supply the shot
    // count.
    if (!shots) return;
    hinaxis(rec, dgrid.asx, 4);
    hinaxis(rec, dgrid.asy, 5);
    dgrid.nshg = count(dgrid.asx.n, dgrid.asy.n, "dgrid%nshg");
}

// Step R': the shot count of a shot-position table, checked against axis 4
// of the receiver history.
void receivers_listed(dat_grid& dgrid, tag rec, tag hsou) {
    receivers(dgrid, rec, false);
    auxin(core::trailing_blanks_dropped(hsou).c_str());
    int nshg = 0;
    vak::from_aux_int(hsou, "n2", nshg);
    dgrid.nshg = nshg;
    int n4 = 0;
    vak::from_aux_int(rec, "n4", n4);
    // The table's n2 and the receiver history's n4 must agree, since both stand for the number of
    // shots. The table replaces only the count; the shot axes in dgrid are not set here.
    if (dgrid.nshg != n4) fail("ERROR: hsou-nshg /= crec-nshg");
}

void param_axis(axis& a, std::string_view n, std::string_view d, std::string_view o) {
    int nv = a.n;
    vak::from_param_int(n, nv, 1);
    a.n = nv;
    vak::from_param_real(d, a.d, 1.0f);
    vak::from_param_real(o, a.o, 0.0f);
}

// Step P: receiver and shot geometry from parameters, frequency from the
// source history.
void geometry_params(dat_grid& dgrid, tag sou) {
    // Fills the same dgrid fields as receivers() does with shots on, so the later steps need not
    // know where the geometry came from.
    param_axis(dgrid.agx, "ngx", "dgx", "ogx");
    param_axis(dgrid.agy, "ngy", "dgy", "ogy");
    param_axis(dgrid.asx, "nsx", "dsx", "osx");
    param_axis(dgrid.asy, "nsy", "dsy", "osy");
    dgrid.ntrg = count(dgrid.agx.n, dgrid.agy.n, "dgrid%ntrg");
    dgrid.nshg = count(dgrid.asx.n, dgrid.asy.n, "dgrid%nshg");
    hinaxis(sou, dgrid.aw, 3);
}

// Step S: source records against the receiver data.
void sources(dat_grid& dgrid, tag sou, bool print) {
    // Without comsou there is a single source record: both counts become 1, the source history is
    // not read here and nothing is compared with the receivers.
    if (!dgrid.comsou) {
        dgrid.ntrs = 1;
        dgrid.nshs = 1;
        return;
    }
    axis a1, a2, a4, a5;
    hinaxis(sou, a1, 1);
    hinaxis(sou, a2, 2);
    hinaxis(sou, a4, 4);
    hinaxis(sou, a5, 5);
    dgrid.ntrs = count(a1.n, a2.n, "dgrid%ntrs");
    dgrid.nshs = count(a4.n, a5.n, "dgrid%nshs");
    // Printed ahead of the tests, so both pairs of counts are on the console when a mismatch ends
    // the run.
    if (print) {
        core::console_line("dgrid%ntrs=", dgrid.ntrs, "?", "   dgrid%ntrg=", dgrid.ntrg);
        core::console_line("dgrid%nshs=", dgrid.nshs, "?", "   dgrid%nshg=", dgrid.nshg);
    }
    // Only the products are compared: source axes of 200 by 1 pass against receiver axes of 100 by
    // 2, as both hold 200 traces.
    if (dgrid.ntrs != dgrid.ntrg) fail("ERROR: dgrid%ntrs /= dgrid%ntrg");
    if (dgrid.nshs != dgrid.nshg) fail("ERROR: dgrid%nshs /= dgrid%nshg");
}

// Step O.
void offsets(dat_grid& dgrid) {
    if (!dgrid.offset) return;
    // Needs the receiver axes in place, so each mode calls this after receivers() or
    // geometry_params().
    dgrid.gxmin_save = dgrid.agx.o;
    dgrid.gymin_save = dgrid.agy.o;
}

// Step D: padding of the propagation grid.
void padding(pro_grid& pgrid) {
    vak::from_param_int("nxpad_beg", pgrid.nxpad_beg, 0);
    vak::from_param_int("nxpad_end", pgrid.nxpad_end, 0);
    vak::from_param_int("nypad_beg", pgrid.nypad_beg, 0);
    vak::from_param_int("nypad_end", pgrid.nypad_end, 0);
    vak::from_param_int("nzpad_beg", pgrid.nzpad_beg, 0);
    vak::from_param_int("nzpad_end", pgrid.nzpad_end, 0);
}

// Step V: the velocity axes. Every later step divides by their sampling.
void velocity(vel_grid& vgrid, tag vel) {
    hinaxis(vel, vgrid.ax, 1);
    hinaxis(vel, vgrid.ay, 2);
    hinaxis(vel, vgrid.az, 3);
    // Written as a negated comparison so that a NaN sampling is stopped along with zero and
    // negative ones.
    if (!(vgrid.ax.d > 0.0f)) fail("ERROR: x sampling of bvel_ is not positive");
    if (!(vgrid.ay.d > 0.0f)) fail("ERROR: y sampling of bvel_ is not positive");
    if (!(vgrid.az.d > 0.0f)) fail("ERROR: z sampling of bvel_ is not positive");
}

// Decimation of one image axis: the factor is the nearest whole multiple of
// the velocity sampling (halves away from zero), at least 1.
void decimate(float dimg, float dvel, std::int32_t& j, float& dout, const char* name) {
    // With an image sampling of 25 and a velocity sampling of 10, q is 2.5, j becomes 3 and dout
    // becomes 30.
    const float q = dimg / dvel;
    // From 0.5 upwards lround gives at least 1, so j can never be 0. A NaN ratio fails this test
    // too.
    if (!(q >= 0.5f))
        fail(std::string("ERROR: image ") + name + " sampling is below half the velocity sampling");
    // Keeps the rounded factor within the range of a 4-byte integer, which the cast below relies
    // on.
    if (!(q < 2147483648.0f))
        fail(std::string("ERROR: image ") + name + " sampling is too large for the velocity sampling");
    j = static_cast<std::int32_t>(std::lround(q));
    dout = static_cast<float>(j) * dvel;
}

// Snaps a box value onto the velocity axis a. The sample number is
// truncated in single precision, so a value far off the axis cannot
// overflow an integer.
float snap(float value, const axis& a) {
    // On an axis with origin 0 and sampling 10, the value 37 gives 3.7 + 0.5 = 4.2, so k is 4 and
    // the result 40. Truncation goes towards zero, so a value less than one and a half samples
    // before the origin lands on the origin.
    const float k = std::trunc((value - a.o) / a.d + 0.5f);
    return a.o + k * a.d;
}

// An image axis over a snapped box; a box whose count is negative or past a
// 4-byte integer ends the run.
axis box_axis(float vmin, float vmax, float dv, const char* name) {
    // The 1.5 is one for the first sample and a half for rounding to the nearest count. A box from
    // 0 to 100 at step 30 gives 3.33 + 1.5 = 4.83, hence 4 samples, the last at 90.
    const float q = (vmax - vmin) / dv + 1.5f;
    // A value of q between -1 and 0 truncates to 0, so a slightly reversed box yields an empty
    // axis and does not end the run; a NaN does end it.
    if (!(q > -1.0f && q < 2147483648.0f))
        fail(std::string("ERROR: igrid%") + name + "%n is negative or too large");
    return make_axis(static_cast<std::int32_t>(q), dv, vmin);
}

// Step B: the image box and offsets from parameters.
void image_box(img_grid& igrid, const vel_grid& vgrid) {
    const axis& vx = vgrid.ax;
    const axis& vy = vgrid.ay;
    const axis& vz = vgrid.az;
    // Coordinate of the last velocity sample, in the same form as the result of snap(), because
    // the range tests below compare the two without a tolerance. The subtraction is done in 64
    // bits so that it cannot overflow for any n.
    const float xmax = vx.o + static_cast<float>(static_cast<std::int64_t>(vx.n) - 1) * vx.d;
    const float ymax = vy.o + static_cast<float>(static_cast<std::int64_t>(vy.n) - 1) * vy.d;
    const float zmax = vz.o + static_cast<float>(static_cast<std::int64_t>(vz.n) - 1) * vz.d;

    vak::from_param_real("image_xmin", igrid.image_xmin, vx.o);
    vak::from_param_real("image_xmax", igrid.image_xmax, xmax);
    vak::from_param_real("image_ymin", igrid.image_ymin, vy.o);
    vak::from_param_real("image_ymax", igrid.image_ymax, ymax);
    vak::from_param_real("image_zmin", igrid.image_zmin, vz.o);
    vak::from_param_real("image_zmax", igrid.image_zmax, zmax);
    vak::from_param_real("image_dx", igrid.image_dx, vx.d);
    vak::from_param_real("image_dy", igrid.image_dy, vy.d);
    vak::from_param_real("image_dz", igrid.image_dz, vz.d);

    // Snapping comes before the range tests, so an edge slightly outside the model is drawn back
    // in. On a velocity axis from 0 to 1000 at step 10, an image_xmax of 1004 becomes 1000 and
    // passes, while 1006 becomes 1010 and ends the run.
    igrid.image_xmin = snap(igrid.image_xmin, vx);
    igrid.image_xmax = snap(igrid.image_xmax, vx);
    igrid.image_ymin = snap(igrid.image_ymin, vy);
    igrid.image_ymax = snap(igrid.image_ymax, vy);
    igrid.image_zmin = snap(igrid.image_zmin, vz);
    igrid.image_zmax = snap(igrid.image_zmax, vz);

    // image_dx is both input and output here. decimate() takes the requested value by copy and
    // then overwrites the field with the whole multiple of the velocity sampling.
    decimate(igrid.image_dx, vx.d, igrid.image_jx, igrid.image_dx, "x");
    decimate(igrid.image_dy, vy.d, igrid.image_jy, igrid.image_dy, "y");
    decimate(igrid.image_dz, vz.d, igrid.image_jz, igrid.image_dz, "z");

    if (igrid.image_xmin < vx.o) fail("image_xmin is out of the input velocity model");
    if (igrid.image_xmax > xmax) fail("image_xmax is out of the input velocity model");
    if (igrid.image_ymin < vy.o) fail("image_ymin is out of the input velocity model");
    if (igrid.image_ymax > ymax) fail("image_ymax is out of the input velocity model");
    if (igrid.image_zmin < vz.o) fail("image_zmin is out of the input velocity model");
    if (igrid.image_zmax > zmax) fail("image_zmax is out of the input velocity model");

    // Has to follow decimate(), because the counts must be based on the rounded samplings and not
    // on the requested ones.
    igrid.ax = box_axis(igrid.image_xmin, igrid.image_xmax, igrid.image_dx, "ax");
    igrid.ay = box_axis(igrid.image_ymin, igrid.image_ymax, igrid.image_dy, "ay");
    igrid.az = box_axis(igrid.image_zmin, igrid.image_zmax, igrid.image_dz, "az");

    // Offset axes are taken as given: unlike the box they are neither snapped to the velocity axis
    // nor decimated, and only their sampling falls back to that of the velocity.
    int n = igrid.ahx.n;
    vak::from_param_int("nhx", n, 1);
    igrid.ahx.n = n;
    vak::from_param_real("dhx", igrid.ahx.d, vx.d);
    vak::from_param_real("ohx", igrid.ahx.o, 0.0f);
    n = igrid.ahy.n;
    vak::from_param_int("nhy", n, 1);
    igrid.ahy.n = n;
    vak::from_param_real("dhy", igrid.ahy.d, vy.d);
    vak::from_param_real("ohy", igrid.ahy.o, 0.0f);
    n = igrid.ahz.n;
    vak::from_param_int("nhz", n, 1);
    igrid.ahz.n = n;
    vak::from_param_real("dhz", igrid.ahz.d, vz.d);
    vak::from_param_real("ohz", igrid.ahz.o, 0.0f);
}

// Step I: the image grid of an input image history.
void image_input(img_grid& igrid, const vel_grid& vgrid, tag img) {
    // The history carries x and y offsets only, so ahz keeps whatever it held.
    hinaxis(img, igrid.ahx, 1);
    hinaxis(img, igrid.ahy, 2);
    hinaxis(img, igrid.ax, 3);
    hinaxis(img, igrid.ay, 4);
    hinaxis(img, igrid.az, 5);
    // The axes keep the sampling found in the history; the rounded value goes to image_dx,
    // image_dy and image_dz alone, so the two can differ slightly.
    decimate(igrid.ax.d, vgrid.ax.d, igrid.image_jx, igrid.image_dx, "x");
    decimate(igrid.ay.d, vgrid.ay.d, igrid.image_jy, igrid.image_dy, "y");
    decimate(igrid.az.d, vgrid.az.d, igrid.image_jz, igrid.image_dz, "z");
}

// Step H for a stacked image; true when the shot axes still have to come
// from the mode's source.
bool shots_wanted(img_grid& igrid) {
    if (!igrid.stkimg) return true;
    // A stacked image has one shot entry whatever the data hold, so neither the history nor dgrid
    // is consulted for shot axes.
    igrid.asx = make_axis(1, 1.0f, 0.0f);
    igrid.asy = make_axis(1, 1.0f, 0.0f);
    return false;
}

void shots_from_history(img_grid& igrid, tag file, int first) {
    // The position of the shot axes depends on the file: callers pass first = 6 for an image
    // history and 4 for a receiver history.
    if (!shots_wanted(igrid)) return;
    hinaxis(file, igrid.asx, first);
    hinaxis(file, igrid.asy, first + 1);
}

void shots_from_data(img_grid& igrid, const dat_grid& dgrid) {
    if (!shots_wanted(igrid)) return;
    igrid.asx = dgrid.asx;
    igrid.asy = dgrid.asy;
}

// Step W: the image history, the shot axes set by `shots` between the five
// image axes and the two shot axes.
template <class Shots>
void image_history(img_grid& igrid, tag img, Shots shots) {
    houaxis(img, igrid.ahx, 1);
    put_label(img, "label1", "hx");
    houaxis(img, igrid.ahy, 2);
    put_label(img, "label2", "hy");
    houaxis(img, igrid.ax, 3);
    put_label(img, "label3", "mx");
    houaxis(img, igrid.ay, 4);
    put_label(img, "label4", "my");
    houaxis(img, igrid.az, 5);
    put_label(img, "label5", "mz");
    // Runs immediately even while entries are being held. It must come before the shot entries
    // below, which copy asx and asy when they are made.
    shots();
    // For a stacked image the single-sample shot axes are set in igrid but not written.
    if (igrid.stkimg) return;
    houaxis(img, igrid.asx, 6);
    houaxis(img, igrid.asy, 7);
    put_label(img, "label6", "sx");
    put_label(img, "label7", "sy");
}

// The Hessian's model axes are those of the image.
void model_axes(hes_grid& hgrid, const img_grid& igrid) {
    // Call only once the image axes are final, since these are copies and do not follow later
    // changes. The z offset axis is not carried over.
    hgrid.ax_modl = igrid.ax;
    hgrid.ay_modl = igrid.ay;
    hgrid.az_modl = igrid.az;
    hgrid.ahx_modl = igrid.ahx;
    hgrid.ahy_modl = igrid.ahy;
}

// The Hessian history; labels carry `suffix`.
void hessian_history(const hes_grid& hgrid, bool stkimg, tag hess, std::string_view suffix) {
    const auto label = [&](std::string_view key, std::string_view name) {
        // With the suffix "_modl" the name "hx" becomes "hx_modl"; an empty suffix leaves it
        // plain. The shot labels further down bypass this helper and never carry the suffix.
        put_label(hess, key, std::string(name) + std::string(suffix));
    };
    houaxis(hess, hgrid.ahx_modl, 1);
    label("label1", "hx");
    houaxis(hess, hgrid.ahy_modl, 2);
    label("label2", "hy");
    houaxis(hess, hgrid.ax_modl, 3);
    label("label3", "mx");
    houaxis(hess, hgrid.ay_modl, 4);
    label("label4", "my");
    houaxis(hess, hgrid.az_modl, 5);
    label("label5", "mz");
    if (stkimg) return;
    houaxis(hess, hgrid.asx, 6);
    put_label(hess, "label6", "sx");
    houaxis(hess, hgrid.asy, 7);
    put_label(hess, "label7", "sy");
}

// The three velocity axes, labelled "x", "y", "z" when `labels`.
void velocity_history(const vel_grid& vgrid, tag file, bool labels) {
    houaxis(file, vgrid.ax, 1);
    if (labels) put_label(file, "label1", "x");
    houaxis(file, vgrid.ay, 2);
    if (labels) put_label(file, "label2", "y");
    houaxis(file, vgrid.az, 3);
    if (labels) put_label(file, "label3", "z");
}

// Exact comparison without a tolerance: a sampling or origin that differs in its last bit counts
// as a mismatch.
bool same(const axis& a, const axis& b) { return a.n == b.n && a.d == b.d && a.o == b.o; }

}  // namespace

void kro_histos_imgfwd(dat_grid& dgrid, pro_grid& pgrid, vel_grid& vgrid, img_grid& igrid,
                       tag csou_, tag crec_, tag bvel_, tag bimg_) {
    // The receiver history is the output of this mode, so its geometry has to come from parameters
    // and only the frequency axis from the source history.
    geometry_params(dgrid, csou_);
    sources(dgrid, csou_, true);
    offsets(dgrid);
    houaxis(crec_, dgrid.agx, 1);
    houaxis(crec_, dgrid.agy, 2);
    houaxis(crec_, dgrid.aw, 3);
    houaxis(crec_, dgrid.asx, 4);
    houaxis(crec_, dgrid.asy, 5);
    put_label(crec_, "label1", dgrid.offset ? "offx" : "gx");
    put_label(crec_, "label2", dgrid.offset ? "offy" : "gy");
    put_label(crec_, "label3", "freq");
    put_label(crec_, "label4", "sx");
    put_label(crec_, "label5", "sy");
    // Eight bytes per sample: a complex value of two 4-byte floats.
    put_esize(crec_, 8);
    padding(pgrid);
    velocity(vgrid, bvel_);
    image_input(igrid, vgrid, bimg_);
    // The shot axes of the image come from the input image itself, independently of the
    // parameter-based ones in dgrid.
    shots_from_history(igrid, bimg_, 6);
}

void kro_histos_imgadj(dat_grid& dgrid, pro_grid& pgrid, vel_grid& vgrid, img_grid& igrid,
                       tag csou_, tag crec_, tag bvel_, tag bimg_, tag hsou_) {
    if (dgrid.hdrsou) receivers_listed(dgrid, crec_, hsou_);
    else receivers(dgrid, crec_, true);
    sources(dgrid, csou_, false);
    offsets(dgrid);
    padding(pgrid);
    velocity(vgrid, bvel_);
    image_box(igrid, vgrid);
    // Read again from the receiver history and not taken from dgrid, because receivers_listed()
    // leaves dgrid.asx and dgrid.asy unset.
    image_history(igrid, bimg_, [&] { shots_from_history(igrid, crec_, 4); });
    put_esize(bimg_, igrid.cpximg ? 8 : 4);
}

void kro_histos_imginv() {}

void kro_histos_tomfwd(dat_grid& dgrid, pro_grid& pgrid, vel_grid& vgrid, img_grid& igrid,
                       tag csou_, tag crec_, tag bvel_, tag dvel_, tag dimg_) {
    receivers(dgrid, crec_, true);
    sources(dgrid, csou_, false);
    offsets(dgrid);
    padding(pgrid);
    velocity(vgrid, bvel_);
    axis px, py, pz;
    hinaxis(dvel_, px, 1);
    hinaxis(dvel_, py, 2);
    hinaxis(dvel_, pz, 3);
    // Both models must share one grid exactly. The test stands before the first output entry, so a
    // mismatch ends the run with no image history entry made.
    if (!same(px, vgrid.ax)) fail("ERROR: x's in bvel_ and dvel_ don't match");
    if (!same(py, vgrid.ay)) fail("ERROR: y's in bvel_ and dvel_ don't match");
    if (!same(pz, vgrid.az)) fail("ERROR: z's in bvel_ and dvel_ don't match");
    image_box(igrid, vgrid);
    image_history(igrid, dimg_, [&] { shots_from_history(igrid, crec_, 4); });
}

void detail::tomography_adjoint(dat_grid& dgrid, pro_grid& pgrid, vel_grid& vgrid, img_grid& igrid,
                                tag data, tag csou_, tag bvel_, tag dvel_, tag dimg_, tag sril_,
                                const std::function<void()>& check) {
    receivers(dgrid, data, true);
    sources(dgrid, csou_, false);
    offsets(dgrid);
    padding(pgrid);
    velocity(vgrid, bvel_);
    image_input(igrid, vgrid, dimg_);
    // An optional extra test by the caller, placed where the grids are filled but no output entry
    // has been made. An empty function, as kro_histos_tomadj passes, is skipped.
    if (check) check();
    shots_from_history(igrid, dimg_, 6);
    velocity_history(vgrid, dvel_, true);
    velocity_history(vgrid, sril_, true);
}

void kro_histos_tomadj(dat_grid& dgrid, pro_grid& pgrid, vel_grid& vgrid, img_grid& igrid,
                       tag csou_, tag crec_, tag bvel_, tag dvel_, tag dimg_, tag sril_) {
    detail::tomography_adjoint(dgrid, pgrid, vgrid, igrid, crec_, csou_, bvel_, dvel_, dimg_, sril_,
                               {});
}

void kro_histos_tominv(dat_grid& dgrid, pro_grid& pgrid, vel_grid& vgrid, img_grid& igrid,
                       hes_grid& hgrid, tag csou_, tag crec_, tag bvel_, tag bimg_, tag hess_,
                       tag grdo_, tag grdp_, tag srch_) {
    receivers(dgrid, crec_, true);
    sources(dgrid, csou_, false);
    offsets(dgrid);
    padding(pgrid);
    velocity(vgrid, bvel_);
    image_box(igrid, vgrid);
    // dgrid already holds the shot axes here, because receivers() was called with shots on, so
    // they are copied and not read a second time.
    image_history(igrid, bimg_, [&] { shots_from_data(igrid, dgrid); });
    if (hgrid.wnthes) {
        model_axes(hgrid, igrid);
        // Valid only after image_history(), whose callback is what sets the shot axes of igrid.
        hgrid.asx = igrid.asx;
        hgrid.asy = igrid.asy;
        hessian_history(hgrid, igrid.stkimg, hess_, "_modl");
    }
    velocity_history(vgrid, grdo_, false);
    velocity_history(vgrid, grdp_, false);
    velocity_history(vgrid, srch_, false);
}

void kro_histos_hesian(dat_grid& dgrid, pro_grid& pgrid, vel_grid& vgrid, img_grid& igrid,
                       hes_grid& hgrid, tag /*sfnc_*/, tag gsou_, tag grec_, tag bvel_,
                       tag hess_) {
    // Either branch sets the receiver and shot counts that sources() then checks against gsou_
    // when comsou is on.
    if (hgrid.grecin) receivers(dgrid, grec_, true);
    else geometry_params(dgrid, gsou_);
    sources(dgrid, gsou_, false);
    offsets(dgrid);
    padding(pgrid);
    velocity(vgrid, bvel_);
    image_box(igrid, vgrid);
    model_axes(hgrid, igrid);
    // No image history is written in this mode, so the shot axes are set directly; they must be in
    // igrid before the copies to hgrid below.
    shots_from_data(igrid, dgrid);
    hgrid.asx = igrid.asx;
    hgrid.asy = igrid.asy;
    hessian_history(hgrid, igrid.stkimg, hess_, "");
}

void kro_histos_hold() {
    // Starts from an empty queue: entries still held from an earlier call are dropped, not
    // written.
    held().entries.clear();
    held().holding = true;
    held().keeping = true;
    vakkeep_begin();
}

void kro_histos_write(bool data_follow) {
    std::vector<std::pair<std::string, std::function<void()>>> entries;
    // Taking the queue out and ending the hold first leaves the state ready for direct entries.
    // The stored closures call the history writers themselves, so the replay does not pass through
    // entry() again.
    entries.swap(held().entries);
    held().holding = false;
    // A separate loop, so that every file named in the queue is kept before the first entry of any
    // of them is written.
    for (const auto& e : entries) keep(e.first, data_follow);
    for (const auto& e : entries) e.second();
}

void kro_histos_wfld(const dat_grid& dgrid, const pro_grid& pgrid, tag filetag) {
    houaxis(filetag, pgrid.ax, 1);
    houaxis(filetag, pgrid.ay, 2);
    houaxis(filetag, dgrid.aw, 3);
    // Depth axis of the stored wavefield: nzstep samples with the origin and sampling of the
    // propagation grid, in place of that grid's own sample count.
    houaxis(filetag, make_axis(pgrid.nzstep, pgrid.az.d, pgrid.az.o), 4);
    // Shot groups are numbered and not placed by coordinate: three groups give the axis values 0,
    // 1 and 2.
    houaxis(filetag, make_axis(dgrid.nshg, 1.0f, 0.0f), 5);
    put_esize(filetag, 8);
}

}  // namespace kro_histos_mod

/*
 * Moves rectangular windows between arrays in memory and cubes on disk named by tag, and fills
 * whole cubes with zeros. A transfer routine describes its request as a Window, with 1-based
 * indices turned into 0-based starts, and most hand it to access, which checks the flag and the
 * array size, makes one library call and ends the program on failure. Stored wavefields take their
 * own path, since their array may hold more frequency planes than are moved. The zero fills use no
 * windows: they seek to the start of the data and write in sequence.
 */
#include "kro_fileio_mod.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "fixstr.h"
#include "vak.h"
#include "vak_rawio.h"
#include "vak_start.h"
#include "vak_window.h"

namespace kro_fileio_mod {

using base_struct_mod::dat_grid;
using base_struct_mod::img_grid;
using base_struct_mod::out_grid;
using base_struct_mod::pro_grid;
using base_struct_mod::vel_grid;
using kro_struct_mod::hes_grid;

namespace {

// Callers go on without a return after this, so it must not come back: in access a refused flag
// would otherwise fall into the read branch.
[[noreturn]] void fatal(const std::string& message) { erexit(message.c_str()); }

std::string tag_text(std::string_view filetag) {
    std::size_t n = filetag.find_last_not_of(' ');
    return std::string(n == std::string_view::npos ? std::string_view{} : filetag.substr(0, n + 1));
}

enum class Dir { write, read, refused };

// "rite" is tried before "reed"; both compared exactly over four characters.
Dir direction(std::string_view flag) {
    core::FixStr<4> f(flag);
    if (f.view() == "rite") return Dir::write;
    if (f.view() == "reed") return Dir::read;
    return Dir::refused;
}

// 0-based first sample of a 1-based index (wraps only for indices no cube
// holds, which the window routine then refuses).
int from1(std::int32_t i) { return static_cast<int>(static_cast<std::int64_t>(i) - 1); }

// One request to the window library: cube sizes, window sizes, 0-based starts and strides, of
// which the first ndim entries count. Starts default to 0 and strides to 1, so a builder sets only
// the starts it needs, but it must set n_wind for each axis in use.
struct Window {
    int ndim = 0;
    int n_cube[7] = {};
    int n_wind[7] = {};
    int f_wind[7] = {};
    int j_wind[7] = {1, 1, 1, 1, 1, 1, 1};

    // Samples of the window; -1 when a count is negative (the window routine
    // refuses such a window).
    std::int64_t samples() const {
        std::int64_t s = 1;
        for (int i = 0; i < ndim; ++i) {
            if (n_wind[i] < 0) return -1;
            // Dividing the limit tests for overflow before the multiplication, since signed
            // overflow is undefined; a zero count is left out because it would divide by zero.
            if (n_wind[i] != 0 && s > std::numeric_limits<std::int64_t>::max() / n_wind[i])
                return -1;
            s *= n_wind[i];
        }
        return s;
    }
};

struct Messages {
    const char* who;     // routine named in the size check
    std::string flag;    // refused flag
    std::string read;    // read failed
    std::string write;   // write failed
};

// The array must hold the whole window.
void check_room(std::size_t room, const Window& w, const char* who, std::string_view tag) {
    // Only the total count is compared, not the shape. The library moves a packed run of samples
    // from the first element on, so callers must give the array the window's leading extents for
    // samples to land on their own indices; only the last axis may be longer.
    std::int64_t need = w.samples();
    if (need > 0 && static_cast<std::uint64_t>(need) > room)
        fatal(std::string(who) + ": array of " + std::to_string(room) +
              " elements is smaller than the window of " + std::to_string(need) +
              " elements, tag " + tag_text(tag));
}

// The library wants a null-terminated name, which a string_view does not promise, so the tag is
// copied without its padding. esize is in bytes, and a negative result means failure.
int window_io(Dir d, std::string_view tag, Window& w, int esize, void* values) {
    const std::string name = core::trailing_blanks_dropped(tag);
    if (d == Dir::write)
        return srite_window(name.c_str(), &w.ndim, w.n_cube, w.n_wind, w.f_wind, w.j_wind, esize, values);
    return sreed_window(name.c_str(), &w.ndim, w.n_cube, w.n_wind, w.f_wind, w.j_wind, esize, values);
}

// Bits that can be combined: access looks at the first only on a read and at the second only on a
// write, so a caller may pass both whatever the direction.
enum Zero : unsigned { kZeroBeforeRead = 1u, kZeroAfterWrite = 2u };

// One window read or write between the array and the tag's cube.
template <class T, std::size_t R>
void access(core::FArray<T, R>& a, Window& w, std::string_view tag, std::string_view flag,
            const Messages& m, unsigned zero) {
    const Dir d = direction(flag);
    if (d == Dir::refused) fatal(m.flag);
    check_room(a.size(), w, m.who, tag);
    constexpr int esize = static_cast<int>(sizeof(T));
    if (d == Dir::write) {
        const int err = window_io(d, tag, w, esize, a.data());
        if (zero & kZeroAfterWrite) a.fill(T{});
        if (err < 0) fatal(m.write);
    } else {
        // An array larger than the window would otherwise keep old values past the last sample
        // read: with 12 columns and a block of 8, the last 4 columns come back as zeros.
        if (zero & kZeroBeforeRead) a.fill(T{});
        if (window_io(d, tag, w, esize, a.data()) < 0) fatal(m.read);
    }
}

const Messages& imag_messages() {
    static const Messages m{"dak_io_imag", "you have to specify the flag for dak_io_imag()",
                            "dak_io_imag: trouble reading image file",
                            "dak_io_imag: trouble writing image file"};
    return m;
}

const Messages& crec_messages() {
    static const Messages m{"dak_fio_crec", "you have to specify the flag for dak_fio_crec()",
                            "dak_fio_crec: trouble reading receiver wavefield",
                            "dak_fio_crec: trouble writing receiver wavefield"};
    return m;
}

// Window of one image or Hessian slice: cube sizes n[0..6], window from the
// output grid.
Window image_slice(const int (&n)[7], const out_grid& ogrid, std::int32_t jz, std::int32_t jsx,
                   std::int32_t jsy) {
    // Offsets start at their first sample, x and y follow the output box, and depth and the two
    // shot axes are cut to one sample each. With index_outimg_xmin 11 and ogrid.ax.n 50, x covers
    // the 0-based samples 10 to 59.
    Window w;
    w.ndim = 7;
    std::copy(std::begin(n), std::end(n), w.n_cube);
    const int nw[7] = {ogrid.ahx.n, ogrid.ahy.n, ogrid.ax.n, ogrid.ay.n, 1, 1, 1};
    const int fw[7] = {0, 0, from1(ogrid.index_outimg_xmin), from1(ogrid.index_outimg_ymin),
                       from1(jz), from1(jsx), from1(jsy)};
    std::copy(std::begin(nw), std::end(nw), w.n_wind);
    std::copy(std::begin(fw), std::end(fw), w.f_wind);
    return w;
}

Window image_cube(const img_grid& g, std::int32_t jz, std::int32_t jsx, std::int32_t jsy,
                  const out_grid& ogrid) {
    const int n[7] = {g.ahx.n, g.ahy.n, g.ax.n, g.ay.n, g.az.n, g.asx.n, g.asy.n};
    return image_slice(n, ogrid, jz, jsx, jsy);
}

// Window over a (trace, frequency, record) cube. first_record is already 0-based, unlike indw, so
// callers convert it themselves. For indw 5 and nws 3 the 0-based frequencies 4, 5 and 6 are
// taken.
Window traces(std::int32_t ntr, std::int32_t nw, std::int32_t nsh, std::int32_t indw,
              std::int32_t nws, int first_record) {
    Window w;
    w.ndim = 3;
    w.n_cube[0] = ntr;
    w.n_cube[1] = nw;
    w.n_cube[2] = nsh;
    w.n_wind[0] = ntr;
    w.n_wind[1] = nws;
    w.n_wind[2] = 1;
    w.f_wind[0] = 0;
    w.f_wind[1] = from1(indw);
    w.f_wind[2] = first_record;
    return w;
}

// Index of the subsurface offset nearest to zero; an axis without a finite
// answer gives 0, a window no cube holds.
std::int32_t zero_offset_index(const base_struct_mod::axis& a) {
    // The 1.5 joins rounding to nearest with the shift to a 1-based index: with origin -200 and
    // step 50, 4 + 1.5 = 5.5 is cut to 5, the sample at -200 + 4 * 50 = 0.
    const float t = (0.0f - a.o) / a.d + 1.5f;
    // A zero step gives infinity or NaN. Converting that, or a value beyond the 32-bit range, to
    // an integer is undefined, so the test must come before the cast.
    if (!std::isfinite(t) || t >= 2147483648.0f || t <= -2147483648.0f) return 0;
    return static_cast<std::int32_t>(t);
}

std::int64_t product(std::initializer_list<std::int32_t> counts, const char* who,
                     std::string_view tag) {
    std::int64_t p = 1;
    for (std::int32_t c : counts) {
        if (c < 0) fatal(std::string(who) + ": negative axis length, tag " + tag_text(tag));
        if (c != 0 && p > std::numeric_limits<std::int64_t>::max() / c)
            fatal(std::string(who) + ": cube too large, tag " + tag_text(tag));
        p *= c;
    }
    return p;
}

// Largest raw write: the library counts bytes in a 4-byte integer.
constexpr std::int64_t kMaxWriteBytes = std::numeric_limits<int>::max();

}  // namespace

// ---- slices and blocks ------------------------------------------------------

void kro_fio_rimg(core::FArray<float, 4>& modl, const img_grid& igrid, const out_grid& ogrid,
                  std::int32_t jz, std::int32_t jsx, std::int32_t jsy, std::string_view filetag,
                  std::string_view flag) {
    Window w = image_cube(igrid, jz, jsx, jsy, ogrid);
    access(modl, w, filetag, flag, imag_messages(), kZeroBeforeRead);
}

void kro_fio_cimg(core::FArray<cplx, 4>& modl, const img_grid& igrid, const out_grid& ogrid,
                  std::int32_t jz, std::int32_t jsx, std::int32_t jsy, std::string_view filetag,
                  std::string_view flag) {
    Window w = image_cube(igrid, jz, jsx, jsy, ogrid);
    access(modl, w, filetag, flag, imag_messages(), kZeroBeforeRead);
}

void kro_fio_hess(core::FArray<float, 4>& hess, const hes_grid& hgrid, const out_grid& ogrid,
                  std::int32_t jz, std::int32_t jsx, std::int32_t jsy, std::string_view filetag,
                  std::string_view flag) {
    static const Messages m{"kro_fio_hess", "you have to specify the flag for dak_io_imag()",
                            "kro_fio_hess: trouble reading image file",
                            "kro_fio_hess: trouble writing image file"};
    const int n[7] = {hgrid.ahx_modl.n, hgrid.ahy_modl.n, hgrid.ax_modl.n, hgrid.ay_modl.n,
                      hgrid.az_modl.n, hgrid.asx.n,      hgrid.asy.n};
    Window w = image_slice(n, ogrid, jz, jsx, jsy);
    access(hess, w, filetag, flag, m, kZeroBeforeRead);
}

void kro_fio_crec(core::FArray<cplx, 2>& crec, const dat_grid& dgrid, std::int32_t indw,
                  std::int32_t nws, std::int32_t ish, std::string_view filetag,
                  std::string_view flag) {
    // crec needs dgrid.ntrg rows, because the traces of one frequency follow directly on those of
    // the one before; columns beyond nws are zero after a read.
    Window w = traces(dgrid.ntrg, dgrid.aw.n, dgrid.nshg, indw, nws, from1(ish));
    access(crec, w, filetag, flag, crec_messages(), kZeroBeforeRead);
}

void kro_fio_csou(core::FArray<cplx, 2>& csou, const dat_grid& dgrid, std::int32_t indw,
                  std::int32_t nws, std::int32_t ish, std::string_view filetag,
                  std::string_view flag) {
    static const Messages m{"dak_fio_csou", "you have to specify the flag for dak_fio_csou()",
                            "dak_fio_csou: trouble reading receiver wavefield",
                            "dak_fio_csou: trouble writing receiver wavefield"};
    Window w = traces(dgrid.ntrs, dgrid.aw.n, dgrid.nshs, indw, nws,
                      dgrid.comsou ? from1(ish) : 0);
    access(csou, w, filetag, flag, m, kZeroBeforeRead);
}

void kro_fio_sfnc(core::FArray<cplx, 1>& sfnc, const dat_grid& dgrid, std::int32_t iws,
                  std::int32_t nws, std::string_view filetag, std::string_view flag) {
    const std::string tag = tag_text(filetag);
    // Built on each call because the texts hold the tag; a static object would keep the tag of the
    // first call.
    const Messages m{"kro_fio_sfnc", "you have to specify the flag for kro_fio_sfnc()",
                     "kro_fio_sfnc: trouble reading source function, tag " + tag,
                     "kro_fio_sfnc: trouble writing source function, tag " + tag};
    Window w;
    w.ndim = 1;
    w.n_cube[0] = dgrid.aw.n;
    w.n_wind[0] = nws;
    w.f_wind[0] = from1(iws);
    access(sfnc, w, filetag, flag, m, 0u);
}

void kro_fio_velo(core::FArray<float, 2>& vmod, const vel_grid& vgrid, const pro_grid& pgrid,
                  std::int32_t indz, std::string_view filetag, std::string_view flag) {
    const std::string tag = tag_text(filetag);
    const Messages m{"kro_fio_velo", "you have to specify the flag for kro_fio_velo()",
                     "kro_fio_velo: trouble reading velocity slice, tag " + tag,
                     "kro_fio_velo: trouble writing velocity slice, tag " + tag};
    // The box size comes from pgrid but its origin from vgrid, so both must have been set up for
    // the same shot.
    Window w;
    w.ndim = 3;
    w.n_cube[0] = vgrid.ax.n;
    w.n_cube[1] = vgrid.ay.n;
    w.n_cube[2] = vgrid.az.n;
    w.n_wind[0] = pgrid.ax.n;
    w.n_wind[1] = pgrid.ay.n;
    w.n_wind[2] = 1;
    w.f_wind[0] = from1(vgrid.index_provel_xmin);
    w.f_wind[1] = from1(vgrid.index_provel_ymin);
    w.f_wind[2] = from1(indz);
    access(vmod, w, filetag, flag, m, kZeroBeforeRead | kZeroAfterWrite);
}

// Does not go through access, which would treat the array as one packed run and clear it before a
// read. Here the array may have more than nws frequency planes, and a read leaves the surplus ones
// unchanged.
void kro_fio_wfld(core::FArray<cplx, 4>& wfld, const dat_grid& dgrid, const pro_grid& pgrid,
                  std::int32_t indw, std::int32_t nws, std::int32_t ish, std::string_view filetag,
                  std::string_view flag) {
    const Messages& m = crec_messages();
    const Dir d = direction(flag);
    if (d == Dir::refused) fatal(m.flag);
    const int nx = pgrid.ax.n, ny = pgrid.ay.n, nd = pgrid.nzstep;
    Window w;
    w.ndim = 5;
    const int nc[5] = {nx, ny, dgrid.aw.n, nd, dgrid.nshg};
    const int nw[5] = {nx, ny, nws, nd, 1};
    const int fw[5] = {0, 0, from1(indw), 0, from1(ish)};
    std::copy(std::begin(nc), std::end(nc), w.n_cube);
    std::copy(std::begin(nw), std::end(nw), w.n_wind);
    std::copy(std::begin(fw), std::end(fw), w.f_wind);

    // The array's section (all x, all y, planes 1..nws, steps 1..nzstep).
    const bool counts_ok = nx >= 0 && ny >= 0 && nws >= 0 && nd >= 0;
    // x and y must match exactly, because planes are moved as unbroken runs of nx * ny samples;
    // frequencies and steps may exceed what is asked for. Negative counts skip this test and are
    // left to the window routine.
    if (counts_ok && (wfld.extent(0) != nx || wfld.extent(1) != ny || wfld.extent(2) < nws ||
                      wfld.extent(3) < nd))
        fatal("kro_fio_wfld: array (" + std::to_string(wfld.extent(0)) + ", " +
              std::to_string(wfld.extent(1)) + ", " + std::to_string(wfld.extent(2)) + ", " +
              std::to_string(wfld.extent(3)) + ") does not hold the window (" +
              std::to_string(nx) + ", " + std::to_string(ny) + ", " + std::to_string(nws) +
              ", " + std::to_string(nd) + "), tag " + tag_text(filetag));

    // With exactly nws planes per step the section is one unbroken run, even if the array has
    // further steps at its end, so no copy is needed. Negative counts also leave here, before they
    // could be cast to huge buffer sizes.
    if (!counts_ok || wfld.extent(2) == nws) {
        if (window_io(d, filetag, w, 8, wfld.data()) < 0)
            fatal(d == Dir::write ? m.write : m.read);
        return;
    }
    // More planes than the block: gather into (or scatter from) a packed
    // buffer around the single window call.
    const std::size_t plane = static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny);
    core::aligned_vector<cplx> buf(plane * static_cast<std::size_t>(nws) *
                                   static_cast<std::size_t>(nd));
    auto plane_at = [&](int iw, int id) {
        return wfld.data() + static_cast<std::size_t>(iw - 1) * wfld.stride(2) +
               static_cast<std::size_t>(id - 1) * wfld.stride(3);
    };
    // Place of plane iw of step id in the packed buffer. With nws 2 and an array of 4 planes per
    // step, plane 1 of step 2 lies 2 planes into the buffer but 4 planes into wfld.
    auto packed_at = [&](int iw, int id) {
        return buf.data() + plane * (static_cast<std::size_t>(id - 1) * nws + (iw - 1));
    };
    // Gathering must come before the window call and scattering after it, so a failed read ends
    // the program before wfld is touched on this path.
    if (d == Dir::write && plane > 0)
        for (int id = 1; id <= nd; ++id)
            for (int iw = 1; iw <= nws; ++iw)
                std::memcpy(packed_at(iw, id), plane_at(iw, id), plane * sizeof(cplx));
    if (window_io(d, filetag, w, 8, buf.data()) < 0) fatal(d == Dir::write ? m.write : m.read);
    if (d == Dir::read && plane > 0)
        for (int id = 1; id <= nd; ++id)
            for (int iw = 1; iw <= nws; ++iw)
                std::memcpy(plane_at(iw, id), packed_at(iw, id), plane * sizeof(cplx));
}

// ---- whole cubes and depth slices -------------------------------------------

void kro_fio_imag_updt(core::FArray<float, 4>& imag, const img_grid& igrid, std::int32_t jz,
                       std::string_view filetag, std::string_view flag) {
    // Covers the full offset, x and y axes of igrid rather than the output box, so only the depth
    // start differs from the default 0. This cube has no shot axes.
    Window w;
    w.ndim = 5;
    const int nc[5] = {igrid.ahx.n, igrid.ahy.n, igrid.ax.n, igrid.ay.n, igrid.az.n};
    const int nw[5] = {igrid.ahx.n, igrid.ahy.n, igrid.ax.n, igrid.ay.n, 1};
    std::copy(std::begin(nc), std::end(nc), w.n_cube);
    std::copy(std::begin(nw), std::end(nw), w.n_wind);
    w.f_wind[4] = from1(jz);
    access(imag, w, filetag, flag, imag_messages(), kZeroBeforeRead);
}

void kro_fio_istk_updt(core::FArray<float, 3>& istk, const img_grid& igrid,
                       std::string_view filetag, std::string_view flag) {
    static const Messages m{"kro_fio_istk_updt", "you have to specify the flag for kro_fio_updt()",
                            "kro_fio_istk_updt: trouble reading image file",
                            "kro_fio_istk_updt: trouble writing image file"};
    Window w;
    w.ndim = 5;
    const int nc[5] = {igrid.ahx.n, igrid.ahy.n, igrid.ax.n, igrid.ay.n, igrid.az.n};
    const int nw[5] = {1, 1, igrid.ax.n, igrid.ay.n, igrid.az.n};
    std::copy(std::begin(nc), std::end(nc), w.n_cube);
    std::copy(std::begin(nw), std::end(nw), w.n_wind);
    // Both offset axes shrink to one sample, which is why a five-axis window fits a three-axis
    // array. An axis without a usable answer gives index 0, hence start -1, and the transfer is
    // refused.
    w.f_wind[0] = from1(zero_offset_index(igrid.ahx));
    w.f_wind[1] = from1(zero_offset_index(igrid.ahy));
    access(istk, w, filetag, flag, m, kZeroBeforeRead);
}

void kro_fio_imsk_updt(core::FArray<float, 2>& imsk, const img_grid& igrid, std::int32_t jz,
                       std::string_view filetag, std::string_view flag) {
    // The mask cube has no offset axes, so depth is its third axis, not the fifth as in the image
    // cubes.
    Window w;
    w.ndim = 3;
    const int nc[3] = {igrid.ax.n, igrid.ay.n, igrid.az.n};
    const int nw[3] = {igrid.ax.n, igrid.ay.n, 1};
    std::copy(std::begin(nc), std::end(nc), w.n_cube);
    std::copy(std::begin(nw), std::end(nw), w.n_wind);
    w.f_wind[2] = from1(jz);
    access(imsk, w, filetag, flag, imag_messages(), kZeroBeforeRead);
}

void kro_fio_vmod_updt(core::FArray<float, 3>& vmod, const vel_grid& vgrid,
                       std::string_view filetag, std::string_view flag) {
    Window w;
    w.ndim = 3;
    const int nc[3] = {vgrid.ax.n, vgrid.ay.n, vgrid.az.n};
    std::copy(std::begin(nc), std::end(nc), w.n_cube);
    std::copy(std::begin(nc), std::end(nc), w.n_wind);
    access(vmod, w, filetag, flag, imag_messages(), kZeroBeforeRead);
}

std::int64_t kro_fio_data_bytes(std::string_view filetag) {
    const std::string t = core::trailing_blanks_dropped(filetag);
    // Whence 2 seeks to the end, and the position returned is the byte count. The second seek goes
    // back, so that a later sequential read starts at the first sample.
    const std::int64_t end = sseek_l_l(t.c_str(), 0, 2);
    sseek_l_l(t.c_str(), 0, 0);
    return end;
}

// ---- zero fills -------------------------------------------------------------

namespace detail {

void zero_fill(std::string_view filetag, std::int64_t reclen, std::int64_t nrec, int esize,
               std::int64_t max_bytes, const char* who) {
    // Samples per write call: a whole record if it fits in max_bytes, and at least one so that the
    // loop below advances. With reclen 10, esize 4 and max_bytes 16 the piece is 4, and a record
    // goes out as 4, 4 and 2.
    const std::int64_t piece = std::max<std::int64_t>(1, std::min(reclen, max_bytes / esize));
    // The only seek: each write continues where the last one ended. It comes before the test for
    // an empty cube, so the position is at the start in that case too.
    if (sseek(core::trailing_blanks_dropped(filetag).c_str(), 0, 0) < 0)
        fatal(std::string(who) + ": trouble seeking to the start of the data, tag " +
              tag_text(filetag));
    if (reclen == 0 || nrec == 0) return;
    core::FArray<float, 1> rbuf;
    core::FArray<cplx, 1> cbuf;
    // Only the buffer of the wanted type is allocated, and it serves every piece. Nothing here
    // fills it, so its zeros have to come from resize.
    if (esize == 4)
        rbuf.resize(piece);
    else
        cbuf.resize(piece);
    for (std::int64_t r = 0; r < nrec; ++r)
        for (std::int64_t left = reclen; left > 0;) {
            const int k = static_cast<int>(std::min(left, piece));
            if (esize == 4)
                vak::vak_write_1d(rbuf, filetag, k);
            else
                vak::vak_write_complex_1d(cbuf, filetag, k);
            left -= k;
        }
}

}  // namespace detail

void kro_fio_rimg_init(const img_grid& igrid, std::string_view filetag) {
    const char* who = "kro_fio_rimg_init";
    // The split into records only shapes the writes. In the cube the offsets come before x, y and
    // depth, but as each sample is zero only the total must match. With 100 by 1 by 200 positions,
    // 21 by 1 offsets and 3 by 1 shots, 63 records of 20000 samples make 5040000 bytes.
    detail::zero_fill(filetag, product({igrid.ax.n, igrid.ay.n, igrid.az.n}, who, filetag),
                      product({igrid.ahx.n, igrid.ahy.n, igrid.asx.n, igrid.asy.n}, who, filetag),
                      4, kMaxWriteBytes, who);
}

void kro_fio_cimg_init(const img_grid& igrid, std::string_view filetag) {
    const char* who = "kro_fio_cimg_init";
    detail::zero_fill(filetag, product({igrid.ax.n, igrid.ay.n, igrid.az.n}, who, filetag),
                      product({igrid.ahx.n, igrid.ahy.n, igrid.asx.n, igrid.asy.n}, who, filetag),
                      8, kMaxWriteBytes, who);
}

void kro_fio_hess_init(const hes_grid& hgrid, std::string_view filetag) {
    const char* who = "kro_fio_hess_init";
    // These are the model axes that kro_fio_hess takes its cube sizes from; change both together,
    // or its slices no longer fit the filled data.
    detail::zero_fill(
        filetag, product({hgrid.ax_modl.n, hgrid.ay_modl.n, hgrid.az_modl.n}, who, filetag),
        product({hgrid.ahx_modl.n, hgrid.ahy_modl.n, hgrid.asx.n, hgrid.asy.n}, who, filetag), 4,
        kMaxWriteBytes, who);
}

void kro_fio_crec_init(const dat_grid& dgrid, std::string_view filetag) {
    const char* who = "kro_fio_crec_init";
    // The trace count is agx.n * agy.n here but dgrid.ntrg in kro_fio_crec, so the two must be
    // equal for the fill to span the cube that is windowed there.
    detail::zero_fill(filetag, product({dgrid.agx.n, dgrid.agy.n, dgrid.aw.n}, who, filetag),
                      product({dgrid.nshg}, who, filetag), 8, kMaxWriteBytes, who);
}

void kro_fio_dvel_init(const vel_grid& vgrid, std::string_view filetag) {
    const char* who = "kro_fio_dvel_init";
    // The whole cube is a single record, which zero_fill splits when it exceeds the byte limit.
    detail::zero_fill(filetag, product({vgrid.ax.n, vgrid.ay.n, vgrid.az.n}, who, filetag), 1, 4,
                      kMaxWriteBytes, who);
}

}  // namespace kro_fileio_mod

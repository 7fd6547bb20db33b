// growth_survey: a random small survey for measuring the growth watch of
// "impfd" and "foufd" (bench/growth_measure.sh), or one of the named
// surveys; writes the data sets and prints the run's words.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "base_struct_mod.h"
#include "farray.h"
#include "kro_kernel_mod.h"
#include "survey_axes.h"
#include "vak.h"
#include "vak_main.h"
#include "vak_start.h"
#include "vak_surface.h"

namespace {

using cfloat = std::complex<float>;
using survey_axes::Axis;
using survey_axes::put_axes;

// What a survey is: grid, velocity (value at sample ix, iy, iz), frequencies
// and the words of the run besides the data sets.
struct Survey {
    int nx = 8, ny = 1, nz = 8;
    float dx = 10, dy = 10, dz = 10;
    std::function<float(int, int, int)> velocity;
    int nw = 1;
    float fo = 5, fd = 1;   // Hz
    bool radian = false;    // frequency axis in rad/s
    int nsx = 1;            // shots along x on line iy = ny / 2 + 1
    bool point = true;      // random source traces (false: a plane wave of ones)
    int nhx = 1;
    int gx0 = 1, gnx = 0, gy0 = 1, gny = 0;  // receivers from sample gx0, gy0 (0: every sample)
    float sx0 = -1.0f, sdx = 0.0f, sy0 = -1.0f;  // shot positions (below 0: on the grid)
    std::string words;      // mode, oper and its settings
    std::string shape;      // what the velocity is, for the table
    // With a wave: csou and crec its trace at sample ix, iy and hz Hz, dimg
    // and bimgh0 the taper at every depth and offset, dvel a constant.
    std::function<cfloat(int, int, float)> wave;
    std::function<float(int, int)> taper;
};

struct Random {
    std::mt19937_64 gen;
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(gen); }
    double log_uniform(double a, double b) { return std::exp(uniform(std::log(a), std::log(b))); }
    int integer(int a, int b) { return std::uniform_int_distribution<int>(a, b)(gen); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    template <class T>
    T pick(std::initializer_list<T> l) {
        return *(l.begin() + integer(0, static_cast<int>(l.size()) - 1));
    }
};

std::string num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// A random velocity model of one of the shapes, between vlo and vhi (m/s
// times unit).
void random_velocity(Random& r, Survey& s, double unit) {
    const int shape = r.integer(0, 13);
    double vlo = r.log_uniform(300.0, 6000.0);
    double vhi = std::min(8000.0, vlo * r.log_uniform(1.05, 5.0));
    if (shape == 11) {
        // A fault of 2:1 or 3:1.
        vhi = std::min(8000.0, vlo * r.pick({2.0, 3.0}));
        vlo = vhi / std::round(vhi / vlo);
    }
    const float lo = static_cast<float>(vlo * unit), hi = static_cast<float>(vhi * unit);
    const int nx = s.nx, ny = s.ny, nz = s.nz;
    auto frac = [](int i, int n) { return n > 1 ? static_cast<float>(i - 1) / static_cast<float>(n - 1) : 0.5f; };
    switch (shape) {
        case 0:
            s.shape = "constant";
            s.velocity = [lo](int, int, int) { return lo; };
            break;
        case 1: {
            s.shape = "gradient";
            const int axis = r.integer(0, 2);
            s.velocity = [=](int ix, int iy, int iz) {
                const float f = axis == 0 ? frac(iz, nz) : axis == 1 ? frac(ix, nx) : frac(iy, ny);
                return lo + (hi - lo) * f;
            };
            break;
        }
        case 2: {
            s.shape = "layers";
            const int n = r.integer(2, 5);
            std::vector<int> top(n);
            std::vector<float> v(n);
            for (int i = 0; i < n; ++i) {
                top[i] = i == 0 ? 1 : r.integer(1, nz);
                v[i] = static_cast<float>(r.uniform(lo, hi));
            }
            std::sort(top.begin(), top.end());
            s.velocity = [=](int, int, int iz) {
                float out = v[0];
                for (int i = 0; i < n; ++i)
                    if (iz >= top[i]) out = v[i];
                return out;
            };
            break;
        }
        case 3: {
            s.shape = "fault";
            const float x0 = static_cast<float>(r.uniform(0.2, 0.8) * nx);
            const float slope = r.chance(0.5) ? 0.0f : static_cast<float>(r.uniform(-1.0, 1.0));
            const bool swap = r.chance(0.5);
            s.velocity = [=](int ix, int, int iz) {
                const bool left = static_cast<float>(ix) < x0 + slope * static_cast<float>(iz);
                return left != swap ? lo : hi;
            };
            break;
        }
        case 4: {
            s.shape = "wall";
            const int x0 = r.integer(1, nx), w = r.integer(1, 3);
            const bool fast = r.chance(0.5);
            s.velocity = [=](int ix, int, int) { return (ix >= x0 && ix < x0 + w) == fast ? hi : lo; };
            break;
        }
        case 5: {
            s.shape = "salt";
            const float cx = static_cast<float>(r.uniform(0.2, 0.8)), cy = static_cast<float>(r.uniform(0.2, 0.8));
            const float cz = static_cast<float>(r.uniform(0.3, 0.7));
            const float ax = static_cast<float>(r.uniform(0.1, 0.4)), az = static_cast<float>(r.uniform(0.1, 0.3));
            const float top = static_cast<float>(r.uniform(lo, 0.5 * (lo + hi)));
            s.velocity = [=](int ix, int iy, int iz) {
                const float x = (frac(ix, nx) - cx) / ax, y = ny > 1 ? (frac(iy, ny) - cy) / ax : 0.0f;
                const float z = (frac(iz, nz) - cz) / az;
                if (x * x + y * y + z * z < 1.0f) return hi;
                return top + (lo - top) * (1.0f - frac(iz, nz));
            };
            break;
        }
        case 6:
        case 13: {
            s.shape = "checkerboard";
            const int cx = r.integer(1, 4), cy = r.integer(1, 4), cz = r.integer(1, 4);
            s.velocity = [=](int ix, int iy, int iz) {
                return ((ix - 1) / cx + (iy - 1) / cy + (iz - 1) / cz) % 2 == 0 ? lo : hi;
            };
            break;
        }
        case 7: {
            s.shape = "lens";
            const float cx = static_cast<float>(r.uniform(0.2, 0.8)), cy = static_cast<float>(r.uniform(0.2, 0.8));
            const float cz = static_cast<float>(r.uniform(0.2, 0.8));
            const float w = static_cast<float>(r.uniform(0.1, 0.4)), wz = static_cast<float>(r.uniform(0.05, 0.3));
            const bool slow = r.chance(0.6);
            s.velocity = [=](int ix, int iy, int iz) {
                const float x = frac(ix, nx) - cx, y = ny > 1 ? frac(iy, ny) - cy : 0.0f, z = frac(iz, nz) - cz;
                const float g = std::exp(-(x * x + y * y) / (2 * w * w) - z * z / (2 * wz * wz));
                return slow ? hi + (lo - hi) * g : lo + (hi - lo) * g;
            };
            break;
        }
        case 8: {
            s.shape = "smooth";
            struct Bump {
                float x, y, z, w, a;
            };
            std::vector<Bump> bumps(3);
            for (auto& b : bumps)
                b = {static_cast<float>(r.uniform(0, 1)), static_cast<float>(r.uniform(0, 1)),
                     static_cast<float>(r.uniform(0, 1)), static_cast<float>(r.uniform(0.1, 0.5)),
                     static_cast<float>(r.uniform(-1, 1))};
            s.velocity = [=](int ix, int iy, int iz) {
                float f = 0.5f + 0.3f * (frac(iz, nz) - 0.5f);
                for (const auto& b : bumps) {
                    const float x = frac(ix, nx) - b.x, y = frac(iy, ny) - b.y, z = frac(iz, nz) - b.z;
                    f += 0.25f * b.a * std::exp(-(x * x + y * y + z * z) / (2 * b.w * b.w));
                }
                return lo + (hi - lo) * std::clamp(f, 0.0f, 1.0f);
            };
            break;
        }
        case 10: {
            s.shape = "salt-stock";
            // A fast column from a top down to the bottom, in sediments
            // that grow faster with depth.
            const float cx = static_cast<float>(r.uniform(0.2, 0.8)), cy = static_cast<float>(r.uniform(0.2, 0.8));
            const float radius = static_cast<float>(r.uniform(0.05, 0.3));
            const int top = r.integer(1, std::max(1, nz / 2));
            const float sediment = static_cast<float>(r.uniform(lo, 0.5 * (lo + hi)));
            s.velocity = [=](int ix, int iy, int iz) {
                const float x = frac(ix, nx) - cx, y = ny > 1 ? frac(iy, ny) - cy : 0.0f;
                if (iz >= top && x * x + y * y < radius * radius) return hi;
                return lo + (sediment - lo) * frac(iz, nz);
            };
            break;
        }
        case 11: {
            s.shape = "throw-fault";
            // Slow over fast, the boundary thrown down by throw samples
            // across a fault.
            const float x0 = static_cast<float>(r.uniform(0.2, 0.8) * nx);
            const float slope = r.chance(0.5) ? 0.0f : static_cast<float>(r.uniform(-1.0, 1.0));
            const int depth = r.integer(1, std::max(1, nz / 2)), throw_ = r.integer(1, std::max(1, nz / 2));
            s.velocity = [=](int ix, int, int iz) {
                const bool left = static_cast<float>(ix) < x0 + slope * static_cast<float>(iz);
                return iz >= depth + (left ? 0 : throw_) ? hi : lo;
            };
            break;
        }
        case 12: {
            s.shape = "thin-layers";
            // One to three fast layers of one or two samples, dipping, each
            // ending sideways or not.
            struct Layer {
                float z, slope, end;
                int thick;
            };
            std::vector<Layer> layers(r.integer(1, 3));
            for (auto& l : layers)
                l = {static_cast<float>(r.uniform(1, nz)), r.chance(0.5) ? 0.0f : static_cast<float>(r.uniform(-0.5, 0.5)),
                     r.chance(0.5) ? static_cast<float>(nx + 1) : static_cast<float>(r.uniform(0.2, 0.8) * nx),
                     r.integer(1, 2)};
            s.velocity = [=](int ix, int, int iz) {
                for (const auto& l : layers) {
                    const float z = l.z + l.slope * static_cast<float>(ix);
                    if (static_cast<float>(ix) < l.end && static_cast<float>(iz) >= z &&
                        static_cast<float>(iz) < z + static_cast<float>(l.thick))
                        return hi;
                }
                return lo;
            };
            break;
        }
        default: {
            s.shape = "blocks";
            struct Block {
                int x0, x1, y0, y1, z0, z1;
                float v;
            };
            std::vector<Block> blocks(r.integer(1, 4));
            for (auto& b : blocks) {
                b.x0 = r.integer(1, nx);
                b.x1 = b.x0 + r.integer(0, nx / 2);
                b.y0 = r.integer(1, ny);
                b.y1 = b.y0 + r.integer(0, ny / 2);
                b.z0 = r.integer(1, nz);
                b.z1 = b.z0 + r.integer(0, nz / 2);
                b.v = static_cast<float>(r.uniform(lo, hi));
            }
            s.velocity = [=](int ix, int iy, int iz) {
                float v = lo;
                for (const auto& b : blocks)
                    if (ix >= b.x0 && ix <= b.x1 && iy >= b.y0 && iy <= b.y1 && iz >= b.z0 && iz <= b.z1) v = b.v;
                return v;
            };
            break;
        }
    }
    s.shape.append(" ").append(num(vlo)).append("-").append(num(vhi));
}

Survey random_survey(std::uint64_t seed) {
    Random r{std::mt19937_64(seed)};
    Survey s;
    const bool km = r.chance(0.1);
    const double unit = km ? 1e-3 : 1.0;
    s.nx = r.integer(6, 40);
    s.ny = r.chance(0.4) ? 1 : r.integer(2, 12);
    s.nz = r.integer(4, 48);
    s.dx = static_cast<float>(r.log_uniform(2.5, 50.0) * unit);
    s.dz = static_cast<float>(r.log_uniform(2.5, 50.0) * unit);
    // In 3-D, a third of the grids with dy below dz.
    if (s.ny > 1 && r.chance(0.3))
        s.dy = static_cast<float>(std::max(2.5 * unit, s.dz * r.uniform(0.1, 0.7)));
    else
        s.dy = r.chance(0.5) ? s.dx : static_cast<float>(r.log_uniform(2.5, 50.0) * unit);
    random_velocity(r, s, unit);
    s.nw = r.integer(1, 6);
    // A quarter of the surveys on a wide band (a low frequency up to 60 Hz),
    // the others within an octave.
    const bool wide = r.chance(0.25);
    s.fo = static_cast<float>(wide ? r.log_uniform(1.0, 5.0) : r.log_uniform(1.0, 150.0));
    const double top = wide ? r.uniform(20.0, 60.0) : std::min(150.0, s.fo * r.uniform(1.05, 2.0));
    if (wide) s.nw = std::max(s.nw, 2);
    s.fd = s.nw > 1 ? static_cast<float>((top - s.fo) / (s.nw - 1)) : 1.0f;
    s.radian = r.chance(0.5);
    s.nsx = r.integer(1, 2);
    s.point = r.chance(0.7);
    s.nhx = r.chance(0.5) ? 1 : 3;
    const bool impfd = r.chance(0.5);
    const int pdip = impfd ? r.pick({15, 45, 65, 79, 80, 87, 89, 90}) : r.pick({45, 65, 75});
    const char* mode = r.pick({"tomfwd", "tomadj", "tomimi"});
    // Drawn one by one, last word first (the order that g++ gave the
    // measured surveys): the operands of a chain of + are evaluated in an
    // order that each compiler chooses.
    const bool il = r.chance(0.5);
    const int ntpy = r.integer(1, std::max(1, s.ny / 2)), ntpx = r.integer(1, std::max(1, s.nx / 4));
    const int nws = r.integer(1, s.nw), nvrf = r.integer(1, 4);
    const bool errflt = r.chance(0.5), bullet = r.chance(0.5);
    s.words = std::string("mode=") + mode + " oper=" + (impfd ? "impfd" : "foufd") + " pdip=" + std::to_string(pdip) +
              " bullet=" + (bullet ? "y" : "n") + " errflt=" + (errflt ? "y" : "n") + " nvrf=" + std::to_string(nvrf) +
              " nws=" + std::to_string(nws) + " ntpx=" + std::to_string(ntpx) + " ntpy=" + std::to_string(ntpy) +
              " bIllumBal=" + (il ? "y" : "n");
    if (km) s.shape += " km";
    return s;
}

// The sweep of the departures (bench/fd_sweep.sh): eight families of
// bodies laid out in metres over a fixed extent, so that a survey can be
// resampled (dzscale, dxscale) without changing what it is. The grid class
// decides the steps: 0 keeps the grid advice (docs/fd-extrapolators.md), 1 has lateral
// steps below a twentieth of the longest wavelength, 2 a depth step above
// half the smallest lateral step, 3 both (up to four lateral steps), 4
// both far from the advice (lateral steps down to a four-hundredth of the
// longest wavelength, depth steps of one to eight lateral steps). The
// fresh families (families=fresh) are six others and the other families
// (families=other) four more, each set drawn from a stream of its own with
// the same grids, velocities and frequencies, to check the sweep's figures
// on bodies it never drew. The strike families (families=strike) are 3-D
// bodies at any strike: a thin fast sheet, a step (a jump across a plane)
// and the fault dipping at an azimuth of the other families.
const char* const kFamilies[] = {"dome", "channel", "dike", "karst", "wavy", "thrust", "chimney", "reef",
                                 // fresh
                                 "blocks", "oblique-horst", "low-velocity", "salt", "gradient-jump", "basin",
                                 // other
                                 "azimuth-fault", "horst-jump", "thin-beds", "salt-sheet",
                                 // strike (with azimuth-fault)
                                 "sheet", "step"};

enum class FamilySet { sweep, fresh, other, strike };

// Beds faster with depth: the top of each (the first above the grid, at
// -Lz) and its velocity, vlo in the first and vhi in the last.
struct Beds {
    std::vector<float> tops, vs;
    float at(float depth) const {
        float out = vs[0];
        for (std::size_t i = 0; i < tops.size(); ++i)
            if (depth >= tops[i]) out = vs[i];
        return out;
    }
};

// n beds whose tops lie from `from` to `to` times Lz.
Beds draw_beds(Random& r, int n, double from, double to, float Lz, double vlo, double vhi) {
    Beds b{std::vector<float>(n), std::vector<float>(n)};
    for (int i = 0; i < n; ++i) {
        b.tops[i] = i == 0 ? -Lz : static_cast<float>(r.uniform(from, to)) * Lz;
        b.vs[i] = static_cast<float>(r.uniform(vlo, vhi));
    }
    std::sort(b.tops.begin(), b.tops.end());
    std::sort(b.vs.begin(), b.vs.end());
    b.vs.front() = static_cast<float>(vlo), b.vs.back() = static_cast<float>(vhi);
    return b;
}

// The velocities and frequencies of a survey of the sweep: the lowest
// velocity, the contrast (drawn from cmin to cmax), the frequencies (the
// advice needs contrast times fmax / fmin at most 10), and the bounds of
// the grid advice on the lateral steps (a twentieth of the longest
// wavelength, half the shortest).
struct Band {
    double vlo, ratio, vhi, fmin, fmax;
    int nw;
    double dlo, dhi;
};

Band draw_band(Random& r, double cmin, double cmax) {
    Band b{};
    // vhi at most 10500 m/s whatever the contrast (3500 m/s times 3).
    b.vlo = r.log_uniform(1400.0, std::min(3500.0, 10500.0 / cmax));
    b.ratio = r.log_uniform(cmin, cmax);
    b.vhi = b.vlo * b.ratio;
    b.fmin = r.log_uniform(2.0, 20.0);
    b.fmax = b.fmin * (r.chance(0.6) ? r.uniform(1.0, 1.7) : r.uniform(1.7, 3.0));
    b.fmax = std::max(std::min(b.fmax, 0.9 * 10.0 * b.fmin / b.ratio), b.fmin);
    b.nw = b.fmax > b.fmin * 1.001 ? r.integer(2, 4) : 1;
    b.dlo = b.vhi / b.fmin / 20.0;
    b.dhi = b.vlo / b.fmax / 2.0;
    return b;
}

// A lateral step of grid class c (0: within the advice's bounds; 1 and 3
// below the lower one; 4 far below it).
double lateral_step(Random& r, int c, const Band& b) {
    if (c == 1 || c == 3) return b.dlo * r.uniform(0.25, 0.9);
    if (c == 4) return b.dlo * r.uniform(0.05, 0.5);
    return r.log_uniform(b.dlo, b.dhi);
}

// A depth step of grid class c against the smallest lateral step dmin
// (0 and 1: at most half of it).
double depth_step(Random& r, int c, double dmin) {
    return c == 2   ? dmin * r.uniform(0.6, 2.0)
           : c == 3 ? dmin * r.uniform(0.6, 4.0)
           : c == 4 ? dmin * r.uniform(1.0, 8.0)
                    : dmin * r.log_uniform(0.12, 0.5);
}

Survey sweep_survey(std::uint64_t seed, int grid_class, float dzscale, float dxscale, FamilySet set, double cmin,
                    double cmax) {
    const int stream = set == FamilySet::fresh ? 29 : set == FamilySet::other ? 41 : set == FamilySet::strike ? 53 : 17;
    Random r{std::mt19937_64(seed * 7919 + static_cast<std::uint64_t>(stream))};
    Survey s;
    static constexpr int kStrike[] = {18, 19, 14};
    const int family = set == FamilySet::fresh    ? 8 + r.integer(0, 5)
                       : set == FamilySet::other  ? 14 + r.integer(0, 3)
                       : set == FamilySet::strike ? kStrike[r.integer(0, 2)]
                                                  : r.integer(0, 7);
    const Band band = draw_band(r, cmin, cmax);
    const double vlo = band.vlo, vhi = band.vhi, fmin = band.fmin, fmax = band.fmax;
    s.nw = band.nw;
    auto lateral = [&] { return lateral_step(r, grid_class, band); };
    const int nx0 = r.integer(16, 36);
    int ny0 = r.chance(0.4) ? 1 : r.integer(4, 10);
    const int nz0 = r.integer(10, 30);
    // A fault at an azimuth, a sheet and a step are 3-D bodies.
    if ((family == 14 || family >= 18) && ny0 == 1) ny0 = r.integer(4, 10);
    const double dx0 = lateral(), dy0 = ny0 > 1 && r.chance(0.5) ? lateral() : dx0;
    const double dmin = ny0 > 1 ? std::min(dx0, dy0) : dx0;
    const double dz0 = depth_step(r, grid_class, dmin);
    const double lx = nx0 * dx0, ly = ny0 * dy0, lz = nz0 * dz0;
    s.nx = std::max(4, static_cast<int>(std::lround(nx0 / dxscale)));
    s.ny = ny0 > 1 ? std::max(2, static_cast<int>(std::lround(ny0 / dxscale))) : 1;
    s.nz = std::max(2, static_cast<int>(std::lround(nz0 / dzscale)));
    s.dx = static_cast<float>(lx / s.nx);
    s.dy = static_cast<float>(ny0 > 1 ? ly / s.ny : dy0);
    s.dz = static_cast<float>(lz / s.nz);
    s.fo = static_cast<float>(fmin);
    s.fd = s.nw > 1 ? static_cast<float>((fmax - fmin) / (s.nw - 1)) : 1.0f;
    s.radian = r.chance(0.3);
    s.nsx = r.integer(1, 2);
    s.point = r.chance(0.8);
    s.nhx = r.chance(0.5) ? 1 : 3;
    // The body, in metres from the grid's corner.
    const float lo = static_cast<float>(vlo), hi = static_cast<float>(vhi);
    const float Lx = static_cast<float>(lx), Ly = static_cast<float>(ly), Lz = static_cast<float>(lz);
    const bool lines_y = s.ny > 1;  // 3-D
    const float strike = static_cast<float>(r.uniform(0.0, 180.0)) * std::numbers::pi_v<float> / 180.0f;
    const float cs = std::cos(strike), sn = std::sin(strike);
    const float cx = static_cast<float>(r.uniform(0.3, 0.7)) * Lx, cy = static_cast<float>(r.uniform(0.3, 0.7)) * Ly;
    // Distance across the strike from the centre, and along it.
    auto across = [=](float x, float y) { return (x - cx) * cs - (y - cy) * sn; };
    auto along = [=](float x, float y) { return (x - cx) * sn + (y - cy) * cs; };
    std::function<float(float, float, float)> v;
    switch (family) {
        case 0: {  // dome (or ridge in 2-D): fast under slow, the interface arched up
            const float z0 = static_cast<float>(r.uniform(0.5, 0.8)) * Lz, h = static_cast<float>(r.uniform(0.2, 0.5)) * Lz;
            const float w = static_cast<float>(r.uniform(0.1, 0.3)) * Lx;
            v = [=](float x, float y, float z) {
                const float a = across(x, y) / w, b = lines_y ? along(x, y) / w : 0.0f;
                return z >= z0 - h * std::exp(-(a * a + b * b)) ? hi : lo;
            };
            break;
        }
        case 1: {  // channel: an elliptic fill, slow or fast, along the strike, in a gradient
            const float z0 = static_cast<float>(r.uniform(0.2, 0.6)) * Lz, a = static_cast<float>(r.uniform(0.08, 0.25)) * Lx;
            const float b = static_cast<float>(r.uniform(0.05, 0.2)) * Lz;
            const bool slow = r.chance(0.6);
            v = [=](float x, float y, float z) {
                const float p = across(x, y) / a, q = (z - z0) / b;
                const float bg = lo + (hi - lo) * 0.3f * z / Lz;
                return p * p + q * q < 1.0f ? (slow ? 0.9f * lo : hi) : bg;
            };
            break;
        }
        case 2: {  // dike: a thin fast sheet, dipping
            const float w = static_cast<float>(r.uniform(0.5, 3.0) * dx0), dip = static_cast<float>(r.uniform(-0.6, 0.6));
            v = [=](float x, float y, float z) { return std::abs(across(x, y) - dip * z) < 0.5f * w ? hi : lo; };
            break;
        }
        case 3: {  // karst: slow cavities in a fast rock
            struct Cave {
                float x, y, z, r;
            };
            std::vector<Cave> caves(r.integer(2, 5));
            for (auto& c : caves)
                c = {static_cast<float>(r.uniform(0.1, 0.9)) * Lx, static_cast<float>(r.uniform(0.1, 0.9)) * Ly,
                     static_cast<float>(r.uniform(0.2, 0.9)) * Lz, static_cast<float>(r.uniform(1.0, 3.0) * dx0)};
            v = [=](float x, float y, float z) {
                for (const auto& c : caves) {
                    const float a = x - c.x, b = lines_y ? y - c.y : 0.0f, d = z - c.z;
                    if (a * a + b * b + d * d < c.r * c.r) return lo;
                }
                return hi;
            };
            break;
        }
        case 4: {  // wavy: a sinusoidal interface, slow over fast or fast over slow
            const float z0 = static_cast<float>(r.uniform(0.3, 0.7)) * Lz;
            const float amp = static_cast<float>(r.uniform(1.0, 5.0) * dz0), len = static_cast<float>(r.uniform(3.0, 10.0) * dx0);
            const bool inverted = r.chance(0.3);
            v = [=](float x, float y, float z) {
                const bool below = z >= z0 + amp * std::sin(2.0f * std::numbers::pi_v<float> * across(x, y) / len);
                return below != inverted ? hi : lo;
            };
            break;
        }
        case 5: {  // thrust: a fast sheet pushed over slow rock along a ramp
            const float top = static_cast<float>(r.uniform(0.1, 0.4)) * Lz, thick = static_cast<float>(r.uniform(0.15, 0.35)) * Lz;
            const float ramp = static_cast<float>(r.uniform(0.5, 2.0));  // horizontal metres per metre of depth
            v = [=](float x, float y, float z) {
                const float front = across(x, y) + ramp * (z - top);
                return z >= top && z < top + thick && front < 0.0f ? hi : lo + (hi - lo) * 0.2f * z / Lz;
            };
            break;
        }
        case 6: {  // chimney: a slow column in layers
            const float rad = static_cast<float>(r.uniform(1.0, 4.0) * dx0), base = static_cast<float>(r.uniform(0.5, 1.0)) * Lz;
            const int nl = r.integer(2, 4);
            std::vector<float> tops(nl), vs(nl);
            for (int i = 0; i < nl; ++i) {
                tops[i] = i == 0 ? 0.0f : static_cast<float>(r.uniform(0.0, 1.0)) * Lz;
                vs[i] = static_cast<float>(r.uniform(vlo, vhi));
            }
            std::sort(tops.begin(), tops.end());
            vs.back() = hi;
            v = [=](float x, float y, float z) {
                float out = vs[0];
                for (int i = 0; i < nl; ++i)
                    if (z >= tops[i]) out = vs[i];
                const float a = x - cx, b = lines_y ? y - cy : 0.0f;
                return a * a + b * b < rad * rad && z < base ? std::max(0.8f * lo, out * 0.7f) : out;
            };
            break;
        }
        case 7: {  // reef: a fast mound on a flat fast floor
            const float floor_ = static_cast<float>(r.uniform(0.6, 0.9)) * Lz, h = static_cast<float>(r.uniform(0.2, 0.5)) * Lz;
            const float w = static_cast<float>(r.uniform(0.1, 0.3)) * Lx;
            v = [=](float x, float y, float z) {
                const float a = across(x, y) / w, b = lines_y ? along(x, y) / w : 0.0f;
                const float t = 1.0f - a * a - b * b;
                return z >= floor_ || (t > 0.0f && z >= floor_ - h * std::sqrt(t)) ? hi : lo;
            };
            break;
        }
        case 8: {  // blocks: beds faster with depth, tilted, thrown down across one to three dipping faults
            const int nf = r.integer(1, 3), nl = r.integer(2, 4);
            std::vector<float> faults(nf);
            for (auto& f : faults) f = static_cast<float>(r.uniform(-0.35, 0.35)) * Lx;
            const Beds beds = draw_beds(r, nl, 0.1, 0.9, Lz, vlo, vhi);
            const float fdip = static_cast<float>(r.uniform(0.3, 1.2)), thrown = static_cast<float>(r.uniform(0.05, 0.2)) * Lz;
            const float tilt = static_cast<float>(r.uniform(-0.3, 0.3));
            v = [=](float x, float y, float z) {
                const float a = across(x, y);
                float depth = z - tilt * a;
                for (float f : faults)
                    if (a > f + fdip * z) depth -= thrown;
                return beds.at(depth);
            };
            break;
        }
        case 9: {  // oblique-horst: fast rock raised in a band under a slow cover that jumps across an oblique plane
            const float top = static_cast<float>(r.uniform(0.2, 0.45)) * Lz, base = static_cast<float>(r.uniform(0.55, 0.85)) * Lz;
            const float w = static_cast<float>(r.uniform(0.15, 0.4)) * Lx;
            // Drawn one by one: the operands of * are evaluated in an order
            // that each compiler chooses.
            const double turn_degrees = r.uniform(25.0, 65.0);
            const float turn = static_cast<float>(turn_degrees * (r.chance(0.5) ? 1.0 : -1.0)) * std::numbers::pi_v<float> / 180.0f;
            const float c2 = std::cos(strike + turn), s2 = std::sin(strike + turn);
            const float off = static_cast<float>(r.uniform(-0.25, 0.25)) * Lx, jdip = static_cast<float>(r.uniform(-1.0, 1.0));
            const float cover = lo + (hi - lo) * static_cast<float>(r.uniform(0.3, 0.7));
            v = [=](float x, float y, float z) {
                if (z >= (std::abs(across(x, y)) < 0.5f * w ? top : base)) return hi;
                return (x - cx) * c2 - (y - cy) * s2 - off - jdip * z < 0.0f ? lo : cover;
            };
            break;
        }
        case 10: {  // low-velocity: a slow layer or lens under fast rock, the rock faster with depth
            const float z0 = static_cast<float>(r.uniform(0.35, 0.75)) * Lz, b = static_cast<float>(r.uniform(0.04, 0.12)) * Lz;
            const float a = r.chance(0.4) ? 10.0f * Lx : static_cast<float>(r.uniform(0.15, 0.5)) * Lx;
            const float dip = static_cast<float>(r.uniform(-0.2, 0.2));
            const float rock = lo + (hi - lo) * static_cast<float>(r.uniform(0.6, 0.9));
            v = [=](float x, float y, float z) {
                const float p = across(x, y) / a, q = lines_y ? along(x, y) / a : 0.0f;
                const float t = (z - z0 - dip * across(x, y)) / b;
                return p * p + q * q + t * t < 1.0f ? lo : rock + (hi - rock) * z / Lz;
            };
            break;
        }
        case 11: {  // salt: a fast wall or stock with steep, bulging or overhanging flanks and a rounded top
            const float zt = static_cast<float>(r.uniform(0.1, 0.4)) * Lz, w = static_cast<float>(r.uniform(0.08, 0.25)) * Lx;
            const float bulge = static_cast<float>(r.uniform(-0.3, 0.6)), crest = static_cast<float>(r.uniform(0.02, 0.1)) * Lz;
            const bool wall = !lines_y || r.chance(0.5);
            const float sediment = static_cast<float>(r.uniform(vlo, 0.5 * (vlo + vhi)));
            v = [=](float x, float y, float z) {
                const float a = across(x, y), b = wall ? 0.0f : along(x, y);
                const float d = std::sqrt(a * a + b * b) / w, t = (z - zt) / (Lz - zt);
                const float half = 1.0f + bulge * std::sin(std::numbers::pi_v<float> * std::clamp(t, 0.0f, 1.0f));
                if (t >= 0.0f && d < half && z >= zt + crest * d * d) return hi;
                return lo + (sediment - lo) * z / Lz;
            };
            break;
        }
        case 12: {  // gradient-jump: slow rock faster with depth over fast rock below a gently dipping interface
            const float zj = static_cast<float>(r.uniform(0.4, 0.85)) * Lz, dip = static_cast<float>(r.uniform(-0.15, 0.15));
            const float mid = lo + (hi - lo) * static_cast<float>(r.uniform(0.3, 0.8));
            v = [=](float x, float y, float z) {
                const float zi = zj + dip * across(x, y);
                return z >= zi ? hi : lo + (mid - lo) * std::min(1.0f, z / zi);
            };
            break;
        }
        case 14: {  // azimuth-fault: beds faster with depth thrown down across a plane dipping at an azimuth
            const Beds beds = draw_beds(r, r.integer(2, 4), 0.15, 0.85, Lz, vlo, vhi);
            // Horizontal metres per metre of depth of a plane dipping 30 to 80 degrees.
            const double dip_degrees = r.uniform(30.0, 80.0);
            const float run = static_cast<float>((r.chance(0.5) ? 1.0 : -1.0) / std::tan(dip_degrees * std::numbers::pi / 180.0));
            const float off = static_cast<float>(r.uniform(-0.25, 0.25)) * Lx, thrown = static_cast<float>(r.uniform(0.1, 0.4)) * Lz;
            v = [=](float x, float y, float z) {
                return beds.at(across(x, y) > off + run * z ? z - thrown : z);
            };
            break;
        }
        case 15: {  // horst-jump: a horst with dipping flanks, beside it a jump through the rock across an oblique plane
            const float top = static_cast<float>(r.uniform(0.15, 0.4)) * Lz, base = static_cast<float>(r.uniform(0.5, 0.85)) * Lz;
            const float w = static_cast<float>(r.uniform(0.1, 0.3)) * Lx, flank = static_cast<float>(r.uniform(0.0, 0.6));
            const double turn_degrees = r.uniform(20.0, 70.0);
            const float turn = static_cast<float>(turn_degrees * (r.chance(0.5) ? 1.0 : -1.0)) * std::numbers::pi_v<float> / 180.0f;
            const float c2 = std::cos(strike + turn), s2 = std::sin(strike + turn);
            const float off = static_cast<float>(r.uniform(0.5, 1.5)) * w, jdip = static_cast<float>(r.uniform(-0.5, 0.5));
            const float side = lo + (hi - lo) * static_cast<float>(r.uniform(0.5, 1.0));
            v = [=](float x, float y, float z) {
                const bool band = std::abs(across(x, y)) < 0.5f * w + flank * std::max(0.0f, z - top);
                if (z >= (band ? top : base)) return hi;
                return (x - cx) * c2 - (y - cy) * s2 - off - jdip * z < 0.0f ? lo + (side - lo) * 0.2f * z / Lz : side;
            };
            break;
        }
        case 16: {  // thin-beds: fast and slow beds of half a depth step to two, dipping, some ending sideways
            const int nb = r.integer(3, 8);
            std::vector<float> bottoms(nb);
            float depth = 0.0f;
            for (auto& b : bottoms) b = depth += static_cast<float>(r.uniform(0.5, 2.0) * dz0);
            const float z0 = static_cast<float>(r.uniform(0.2, 0.6)) * Lz, slope = static_cast<float>(r.uniform(-0.3, 0.3));
            const float end = r.chance(0.5) ? 10.0f * Lx : static_cast<float>(r.uniform(-0.3, 0.3)) * Lx;
            const bool fast_first = r.chance(0.5);
            const float mid = lo + (hi - lo) * static_cast<float>(r.uniform(0.2, 0.6));
            v = [=](float x, float y, float z) {
                const float a = across(x, y), d = z - z0 - slope * a;
                if (a < end && d >= 0.0f && d < bottoms.back()) {
                    const auto i = std::upper_bound(bottoms.begin(), bottoms.end(), d) - bottoms.begin();
                    return (i % 2 == 0) == fast_first ? hi : lo;
                }
                return mid + (hi - mid) * 0.2f * z / Lz;
            };
            break;
        }
        case 17: {  // salt-sheet: a fast sheet with a rugged top in sediments faster with depth, on a stem or detached
            const float zt = static_cast<float>(r.uniform(0.15, 0.45)) * Lz, th = static_cast<float>(r.uniform(0.1, 0.3)) * Lz;
            const float w = static_cast<float>(r.uniform(0.15, 0.4)) * Lx, l = static_cast<float>(r.uniform(0.2, 0.6)) * Lx;
            const float rugged = static_cast<float>(r.uniform(0.0, 0.5)) * th, len = static_cast<float>(r.uniform(2.0, 6.0) * dx0);
            const float stem = r.chance(0.5) ? static_cast<float>(r.uniform(0.05, 0.15)) * Lx : 0.0f;
            const float sediment = static_cast<float>(r.uniform(vlo, 0.5 * (vlo + vhi)));
            v = [=](float x, float y, float z) {
                const float a = across(x, y), b = lines_y ? along(x, y) : 0.0f;
                const float e = (a / w) * (a / w) + (b / l) * (b / l);
                const float top = zt + 0.3f * th * e + rugged * std::sin(2.0f * std::numbers::pi_v<float> * a / len);
                if (e < 1.0f && z >= top && z < zt + th * (1.0f - 0.5f * e)) return hi;
                if (z >= zt && a * a + b * b < stem * stem) return hi;
                return lo + (sediment - lo) * z / Lz;
            };
            break;
        }
        case 18: {  // sheet: a thin fast sheet, vertical or dipping, one to three lateral steps wide
            const float w = static_cast<float>(r.uniform(0.5, 3.0) * dx0);
            const float dip = r.chance(0.5) ? 0.0f : static_cast<float>(r.uniform(-0.6, 0.6));
            v = [=](float x, float y, float z) { return std::abs(across(x, y) - dip * z) < 0.5f * w ? hi : lo; };
            break;
        }
        case 19: {  // step: slow rock beside fast across a vertical or dipping plane, the slow side faster with depth
            const float dip = r.chance(0.5) ? 0.0f : static_cast<float>(r.uniform(-0.6, 0.6));
            const float grade = static_cast<float>(r.uniform(0.0, 0.3));
            v = [=](float x, float y, float z) {
                return across(x, y) - dip * z < 0.0f ? lo + (hi - lo) * grade * z / Lz : hi;
            };
            break;
        }
        default: {  // basin: beds faster with depth filling a bowl of fast rock
            const float rim = static_cast<float>(r.uniform(0.15, 0.4)) * Lz, deep = static_cast<float>(r.uniform(0.6, 0.95)) * Lz;
            const float w = static_cast<float>(r.uniform(0.2, 0.5)) * Lx;
            const float beds = static_cast<float>(r.integer(2, 4));
            const float fill = lo + (hi - lo) * static_cast<float>(r.uniform(0.4, 0.8));
            v = [=](float x, float y, float z) {
                const float a = across(x, y) / w, b = lines_y ? along(x, y) / w : 0.0f;
                const float bottom = rim + (deep - rim) * std::exp(-(a * a + b * b));
                if (z >= bottom) return hi;
                return lo + (fill - lo) * std::floor(z / bottom * beds) / beds;
            };
        }
    }
    const float dx = s.dx, dy = s.dy, dz = s.dz;
    s.velocity = [=](int ix, int iy, int iz) {
        return v((static_cast<float>(ix) - 0.5f) * dx, (static_cast<float>(iy) - 0.5f) * dy,
                 (static_cast<float>(iz) - 0.5f) * dz);
    };
    const int nvrf = r.integer(1, 4), ntpx = r.integer(1, 4), ntpy = r.integer(1, 4);
    const int nws = r.integer(1, s.nw);
    const bool bullet = r.chance(0.5), errflt = r.chance(0.7), il = r.chance(0.5);
    s.words = std::string("nvrf=") + std::to_string(nvrf) + " nws=" + std::to_string(nws) +
              " ntpx=" + std::to_string(std::min(ntpx, std::max(1, s.nx / 4))) +
              " ntpy=" + std::to_string(std::min(ntpy, std::max(1, s.ny / 2))) + " bullet=" + (bullet ? "y" : "n") +
              " errflt=" + (errflt ? "y" : "n") + " bIllumBal=" + (il ? "y" : "n");
    s.shape = std::string(kFamilies[family]) + " " + num(vlo) + "-" + num(vhi) + " class " +
              std::to_string(grid_class);
    return s;
}

// A smooth lateral gradient under a plane wave: the velocity grows from vlo
// to vhi across the grid, linearly or (ramp) as a tanh of half-width half
// about centre (metres across from the grid's centre), across x in 2-D and
// across a strike (degrees from x) on a square grid in 3-D; the source a
// plane wave dipping dip degrees where the velocity is vlo (its slowness
// across sin(dip) / vlo; steeper where the velocity is higher, turning
// where it reaches vlo / sin(dip)) towards side (+1 or -1), tapered by a
// Gaussian width metres wide, starting half its travel (at the dip given)
// over the depth upstream of the middle; the same wave on the
// receiver side, the image perturbations that Gaussian at every depth, dvel
// 10 m/s. Every keyword at 40 references, with which ssfpi converges.
struct Gradient {
    bool ramp = false, three_d = false;
    double vlo = 2000, vhi = 3000, fmin = 5, fmax = 20;
    int nw = 8, nx = 0, nz = 36;  // nx 0: the travel and three widths each side
    double dx = 45, dz = 20, dip = 45, side = 1, strike = 0, width = 0, centre = 0, half = 0;
};

Survey gradient_survey(const Gradient& g) {
    Survey s;
    const double Lz = g.nz * g.dz, travel = Lz * std::tan(g.dip * std::numbers::pi / 180.0);
    s.nx = g.nx > 0 ? g.nx
                    : std::clamp(static_cast<int>(std::ceil((travel + 6.0 * g.width) / g.dx)), 16, g.three_d ? 96 : 256);
    s.ny = g.three_d ? s.nx : 1;
    s.nz = g.nz;
    s.dx = s.dy = static_cast<float>(g.dx);
    s.dz = static_cast<float>(g.dz);
    s.nw = g.nw;
    s.fo = static_cast<float>(g.fmin);
    s.fd = s.nw > 1 ? static_cast<float>((g.fmax - g.fmin) / (s.nw - 1)) : 1.0f;
    s.point = false;
    const double L = s.nx * g.dx;
    // Across the strike from the grid's centre (a), along it (b); a runs
    // from -A to A over the grid.
    const double c = std::cos(g.strike * std::numbers::pi / 180.0), sn = std::sin(g.strike * std::numbers::pi / 180.0);
    const double A = 0.5 * L * (std::abs(c) + (g.three_d ? std::abs(sn) : 0.0));
    // The fraction of the way from vlo to vhi at a.
    auto grade = [g, A](double a) {
        if (!g.ramp) return std::clamp((a + A) / (2.0 * A), 0.0, 1.0);
        const double lo = std::tanh((-A - g.centre) / g.half), hi = std::tanh((A - g.centre) / g.half);
        return std::clamp((std::tanh((a - g.centre) / g.half) - lo) / (hi - lo), 0.0, 1.0);
    };
    const bool three_d = g.three_d;
    auto at = [=](int ix, int iy) {
        const double x = (ix - 0.5) * g.dx - 0.5 * L, y = three_d ? (iy - 0.5) * g.dx - 0.5 * L : 0.0;
        return std::pair{x * c + y * sn, y * c - x * sn};
    };
    const double vlo = g.vlo, vhi = g.vhi, width = g.width;
    s.velocity = [=](int ix, int iy, int) { return static_cast<float>(vlo + (vhi - vlo) * grade(at(ix, iy).first)); };
    // The phase grows across a with side, and the wave moves that way.
    const double a0 = -0.5 * g.side * travel;
    const double p = g.side * std::sin(g.dip * std::numbers::pi / 180.0) / vlo;
    s.taper = [=](int ix, int iy) {
        const auto [a, b] = at(ix, iy);
        return static_cast<float>(std::exp(-((a - a0) * (a - a0) + b * b) / (width * width)));
    };
    const auto taper = s.taper;
    s.wave = [=](int ix, int iy, float hz) {
        const double phase = 2.0 * std::numbers::pi * hz * p * at(ix, iy).first;
        return taper(ix, iy) * cfloat(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
    };
    const int ntpx = std::max(2, s.nx / 16), ntpy = three_d ? std::max(2, s.ny / 16) : 1;
    s.words = "nvrf=40 ntpx=" + std::to_string(ntpx) + " ntpy=" + std::to_string(ntpy);
    // Class 0 where the grid keeps the advice, else -.
    const bool advised = g.dx >= vhi / g.fmin / 20.0 * (1 - 1e-6) && g.dx <= vlo / g.fmax / 2.0 * (1 + 1e-6) &&
                         g.dz <= 0.5 * g.dx * (1 + 1e-6);
    s.shape = std::string(g.ramp ? "ramp " : "gradient ") + num(vlo) + "-" + num(vhi) + " class " +
              (advised ? "0" : "-") + " dip " + num(g.dip);
    return s;
}

// The smooth lateral gradients of the sweep (families=gradient), from a
// stream of their own: linear or a tanh ramp about a point drawn within
// the middle three fifths, 2-D or (one in three) 3-D at a drawn strike, the
// dip drawn from dmin to dmax degrees towards either side, the taper one to
// two longest wavelengths wide (3 to 12 lateral steps, 3 to 4 in 3-D, whose
// square grids cost the most); velocities, frequencies and steps drawn as
// the sweep draws them.
Survey gradient_survey(std::uint64_t seed, int grid_class, float dzscale, float dxscale, double cmin, double cmax,
                       double dmin, double dmax) {
    Random r{std::mt19937_64(seed * 7919 + 67)};
    Gradient g;
    g.ramp = r.chance(0.5), g.three_d = r.chance(1.0 / 3.0);
    const Band band = draw_band(r, cmin, cmax);
    g.vlo = band.vlo, g.vhi = band.vhi, g.fmin = band.fmin, g.fmax = band.fmax, g.nw = band.nw;
    const double dx0 = lateral_step(r, grid_class, band);
    const double dz0 = depth_step(r, grid_class, dx0);
    g.dip = r.uniform(dmin, dmax), g.side = r.chance(0.5) ? 1.0 : -1.0;
    g.strike = g.three_d ? r.uniform(0.0, 180.0) : 0.0;
    const int nz0 = r.integer(16, 40);
    const double lmax = band.vhi / band.fmin;
    g.width = std::clamp(lmax * r.uniform(1.0, 2.0), 3.0 * dx0, (g.three_d ? 4.0 : 12.0) * dx0);
    // The grid at the drawn steps, then resampled over the same extent.
    g.dx = dx0, g.dz = dz0, g.nz = nz0;
    const int n0 = gradient_survey(g).nx;
    const double L = n0 * dx0, Lz = nz0 * dz0;
    const double A = 0.5 * L * (std::abs(std::cos(g.strike * std::numbers::pi / 180.0)) +
                                (g.three_d ? std::abs(std::sin(g.strike * std::numbers::pi / 180.0)) : 0.0));
    g.centre = g.ramp ? r.uniform(-0.3, 0.3) * A : 0.0, g.half = g.ramp ? r.uniform(0.2, 0.5) * A : 0.0;
    g.nx = std::max(4, static_cast<int>(std::lround(n0 / dxscale)));
    g.nz = std::max(2, static_cast<int>(std::lround(nz0 / dzscale)));
    g.dx = L / g.nx, g.dz = Lz / g.nz;
    Survey s = gradient_survey(g);
    s.radian = r.chance(0.3);
    // The class drawn, whatever the resampling made of the grid.
    s.shape.replace(s.shape.find(" class ") + 7, 1, std::to_string(grid_class));
    return s;
}

// The dip and the pattern of the line-bound survey (parameters line_dip,
// line_every).
int line_dip = 45, line_every = 2;
const float to_hertz = static_cast<float>(2.0 * std::numbers::pi);

// The named surveys: a checkerboard whose two sides each grow by about e^3,
// a lens in which a decayed field regrows, a fine fault whose outputs depart
// from ssfpi's without growth, and the tests' fixtures (the fault that the
// growth stops, the velocities at the line bound).
Survey named_survey(const std::string& name) {
    Survey s;
    if (name == "checkerboard") {
        s.nx = 22, s.ny = 8, s.nz = 4;
        s.dx = 2.5f, s.dy = 12.5f, s.dz = 50.0f;
        s.velocity = [](int ix, int iy, int iz) { return (ix + iy + iz) % 2 == 0 ? 3210.0f : 5570.0f; };
        s.nw = 2, s.fo = 1.0f, s.fd = 12.4f;
        s.words = "mode=tomadj oper=impfd pdip=89 bullet=y errflt=y nws=2 nvrf=4 bIllumBal=y";
    } else if (name == "lens") {
        s.nx = 6, s.ny = 5, s.nz = 40;
        s.dx = 9.361f, s.dy = 10.0f, s.dz = 50.0f;
        s.velocity = [](int ix, int iy, int iz) {
            const float x = static_cast<float>(ix) - 3.5f, y = static_cast<float>(iy) - 3.0f;
            const float z = static_cast<float>(iz) - 20.0f;
            return 3870.0f - 1920.0f * std::exp(-(x * x + y * y) / 32.0f - z * z / 50.0f);
        };
        s.nw = 4, s.fo = 2.0f, s.fd = 1.2f, s.radian = true;
        s.words = "mode=tomfwd oper=impfd pdip=80 bullet=y errflt=y nvrf=1 ntpx=2 ntpy=2";
    } else if (name == "line-bound-impfd" || name == "line-bound-foufd") {
        // The line-bound fixture of the tests: 300 m/s, and on every
        // `every`-th sample the largest velocity whose line systems stay
        // finite at 60 rad/s and steps of 10 m.
        const std::string oper = name.substr(11);
        base_struct_mod::extrap_settings ex;
        ex.oper = oper;
        ex.fd.pdip = line_dip;
        ex.fd.trick = 0.14f;
        const float bound = kro_kernel_mod::line_velocity(ex, 60.0f, 10.0f, 10.0f);
        const int every = line_every;
        s.nx = 16, s.ny = 6, s.nz = 6;
        s.velocity = [bound, every](int ix, int iy, int iz) { return (ix + iy + iz - 3) % every == 0 ? bound : 300.0f; };
        s.nw = 5, s.fo = 60.0f / to_hertz, s.fd = 20.0f / to_hertz, s.radian = true, s.nsx = 2, s.nhx = 3;
        s.gx0 = 5, s.gnx = 8, s.gy0 = 3, s.gny = 2, s.sx0 = 50.0f, s.sdx = 30.0f, s.sy0 = 25.0f;
        s.words = "oper=" + oper + " pdip=" + std::to_string(line_dip) +
                  " nvrf=2 nws=2 ntpx=3 ntpy=2 nxpad_beg=2 nxpad_end=2 nypad_beg=1 nypad_end=1";
    } else if (name == "fault-impfd" || name == "fault-foufd") {
        // The growth fixture of the tests: a fault of 2000 | 4000 m/s at
        // 8 Hz, impfd at dx 2.5 m, dz 25 m; foufd at dx 10 m, dz 40 m (its
        // fields no longer grow there).
        const bool impfd = name == "fault-impfd";
        s.nx = 24, s.ny = 1, s.nz = 10;
        s.dx = s.dy = impfd ? 2.5f : 10.0f, s.dz = impfd ? 25.0f : 40.0f;
        s.velocity = [](int ix, int, int) { return ix <= 12 ? 2000.0f : 4000.0f; };
        s.nw = 1, s.fo = 8.0f;
        s.sx0 = 12.0f * s.dx, s.sy0 = 0.0f;
        s.words = std::string("oper=") + (impfd ? "impfd" : "foufd") + " nvrf=2 ntpx=2 bIllumBal=y";
    } else if (name == "departure-fault") {
        // The fault of the departures' table (bench/fd_departures.sh): vlo
        // | vhi m/s across a vertical plane between samples nx / 2 and
        // nx / 2 + 1 of the middle line, its strike turned by angle degrees
        // from the y axis towards x (or a linear ramp over spread m about
        // it), nz depth steps, one frequency; nsx shots on the middle line
        // (one at sample nx / 2 + 1), receivers on every sample.
        float f = 8.0f, vlo = 2000.0f, vhi = 4000.0f, spread = 0.0f, angle = 0.0f;
        vak::from_param_int("nx", s.nx, 48);
        vak::from_param_int("nz", s.nz, 40);
        vak::from_param_real("dx", s.dx, 10.0f);
        vak::from_param_real("dy", s.dy, s.dx);
        vak::from_param_real("dz", s.dz, 10.0f);
        vak::from_param_int("ny", s.ny, 1);
        vak::from_param_int("nsx", s.nsx, 1);
        vak::from_param_real("f", f, 8.0f);
        vak::from_param_real("vlo", vlo, 2000.0f);
        vak::from_param_real("vhi", vhi, 4000.0f);
        vak::from_param_real("spread", spread, 0.0f);
        vak::from_param_real("angle", angle, 0.0f);
        const float x0 = (static_cast<float>(s.nx / 2) + 0.5f) * s.dx, dx = s.dx, dy = s.dy;
        const float y0 = static_cast<float>(s.ny / 2 + 1) * s.dy;
        const float c = std::cos(angle * std::numbers::pi_v<float> / 180.0f);
        const float sn = std::sin(angle * std::numbers::pi_v<float> / 180.0f);
        s.velocity = [=](int ix, int iy, int) {
            // The signed distance from the plane, positive on the vhi side.
            const float d = (static_cast<float>(ix) * dx - x0) * c - (static_cast<float>(iy) * dy - y0) * sn;
            if (spread <= 0.0f) return d < 0.0f ? vlo : vhi;
            const float t = std::clamp(d / spread + 0.5f, 0.0f, 1.0f);
            return vlo + (vhi - vlo) * t;
        };
        s.nw = 1, s.fo = f;
        s.words = "nvrf=2 ntpx=2";
    } else if (name == "horst") {
        // A fast horst under a slow cover: vhi below a depth top (m) within
        // a band of width m across the middle of the grid, below base
        // outside it, vlo above; the band's strike turned by angle degrees
        // from the y axis towards x; nw frequencies from f to f1 Hz.
        float f = 2.5f, f1 = 3.0f, vlo = 1454.0f, vhi = 3916.0f, angle = 0.0f, width = 0.0f, top = 0.0f, base = 0.0f;
        vak::from_param_int("nx", s.nx, 32);
        vak::from_param_int("ny", s.ny, 1);
        vak::from_param_int("nz", s.nz, 30);
        vak::from_param_real("dx", s.dx, 100.0f);
        vak::from_param_real("dy", s.dy, s.dx);
        vak::from_param_real("dz", s.dz, 50.0f);
        vak::from_param_int("nsx", s.nsx, 1);
        vak::from_param_int("nw", s.nw, 2);
        vak::from_param_real("f", f, 2.5f);
        vak::from_param_real("f1", f1, 3.0f);
        vak::from_param_real("vlo", vlo, 1454.0f);
        vak::from_param_real("vhi", vhi, 3916.0f);
        vak::from_param_real("angle", angle, 0.0f);
        vak::from_param_real("width", width, static_cast<float>(s.nx) * s.dx / 3.0f);
        vak::from_param_real("top", top, static_cast<float>(s.nz) * s.dz / 3.0f);
        vak::from_param_real("base", base, 2.0f * static_cast<float>(s.nz) * s.dz / 3.0f);
        const float x0 = (static_cast<float>(s.nx / 2) + 0.5f) * s.dx, dx = s.dx, dy = s.dy, dz = s.dz;
        const float y0 = static_cast<float>(s.ny / 2 + 1) * s.dy;
        const float c = std::cos(angle * std::numbers::pi_v<float> / 180.0f);
        const float sn = std::sin(angle * std::numbers::pi_v<float> / 180.0f);
        s.velocity = [=](int ix, int iy, int iz) {
            const float d = (static_cast<float>(ix) * dx - x0) * c - (static_cast<float>(iy) * dy - y0) * sn;
            const float z = static_cast<float>(iz - 1) * dz;
            return z >= (std::abs(d) < 0.5f * width ? top : base) ? vhi : vlo;
        };
        s.fo = f;
        s.fd = s.nw > 1 ? (f1 - f) / static_cast<float>(s.nw - 1) : 1.0f;
        s.words = "nvrf=2 ntpx=2";
    } else if (name == "gradient") {
        // One smooth lateral gradient under a plane wave (gradient_survey),
        // every value given or its default.
        Gradient g;
        float f = 5, f1 = 20, vlo = 2000, vhi = 3000, dx = 45, dz = 20, dip = 45, side = 1, strike = 0;
        float width = 0, centre = 0, half = 0;
        int dims = 2;
        vak::from_param_int("dims", dims, 2);
        vak::from_param_bool("ramp", g.ramp, false);
        vak::from_param_int("nx", g.nx, 0);
        vak::from_param_int("nz", g.nz, 36);
        vak::from_param_int("nw", g.nw, 8);
        vak::from_param_real("f", f, 5.0f);
        vak::from_param_real("f1", f1, 20.0f);
        vak::from_param_real("vlo", vlo, 2000.0f);
        vak::from_param_real("vhi", vhi, 3000.0f);
        vak::from_param_real("dx", dx, 45.0f);
        vak::from_param_real("dz", dz, 20.0f);
        vak::from_param_real("dip", dip, 45.0f);
        vak::from_param_real("side", side, 1.0f);
        vak::from_param_real("strike", strike, 0.0f);
        vak::from_param_real("width", width, 1.3f * vhi / f);
        vak::from_param_real("centre", centre, 0.0f);
        vak::from_param_real("half", half, 0.0f);
        g.three_d = dims == 3;
        g.fmin = f, g.fmax = f1, g.vlo = vlo, g.vhi = vhi, g.dx = dx, g.dz = dz, g.dip = dip;
        g.side = side < 0.0f ? -1.0 : 1.0, g.strike = strike, g.width = width, g.centre = centre;
        // A ramp's half-width: a tenth of the grid across by default.
        g.half = half > 0.0f ? half : 0.1 * gradient_survey(g).nx * dx;
        return gradient_survey(g);
    } else if (name == "fine-fault") {
        s.nx = 48, s.ny = 1, s.nz = 40;
        s.dx = 2.5f, s.dy = 2.5f, s.dz = 5.0f;
        s.velocity = [](int ix, int, int) { return ix <= 24 ? 2000.0f : 4000.0f; };
        s.nw = 1, s.fo = 8.0f;
        s.words = "mode=tomadj oper=impfd pdip=45 bullet=n errflt=y nvrf=2 ntpx=2";
    } else {
        vakerr("growth_survey: unknown survey %s\n", name.c_str());
    }
    s.shape = name;
    return s;
}

// Reproducible values in [-1, 1).
void fill(std::mt19937_64& g, std::span<float> v) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& x : v) x = u(g);
}

// Passes of a (1 2 1) / 4 smoothing along x and y of the perturbations
// (parameter smooth, 0: white): a smooth perturbation puts less of its
// energy at wavenumbers that do not propagate.
int smooth_passes = 0;

// n1 values per sample (offsets), then nx by ny by nz; ends kept.
void smooth(std::span<float> v, int n1, int nx, int ny, int nz) {
    std::vector<float> t;
    auto pass = [&](std::int64_t stride, int n, std::int64_t count, std::int64_t outer) {
        for (std::int64_t o = 0; o < count; ++o)
            for (std::int64_t k = 0; k < stride; ++k) {
                float* p = v.data() + o * outer + k;
                t.assign(n, 0.0f);
                for (int i = 0; i < n; ++i)
                    t[i] = 0.25f * (p[std::max(i - 1, 0) * stride] + 2.0f * p[i * stride] + p[std::min(i + 1, n - 1) * stride]);
                for (int i = 0; i < n; ++i) p[i * stride] = t[i];
            }
    };
    for (int s = 0; s < smooth_passes; ++s) {
        if (nx > 1) pass(n1, nx, static_cast<std::int64_t>(ny) * nz, static_cast<std::int64_t>(n1) * nx);
        if (ny > 1) pass(static_cast<std::int64_t>(n1) * nx, ny, nz, static_cast<std::int64_t>(n1) * nx * ny);
    }
}

void write(const Survey& s, std::uint64_t seed) {
    for (const char* t : {"csou", "crec", "bvel", "dvel", "dimg", "bimgh0"})
        auxout_(t, static_cast<std::uint32_t>(std::strlen(t)));
    std::mt19937_64 g(seed ^ 0x5eedULL);
    const Axis vx{s.nx, s.dx, 0.0f}, vy{s.ny, s.dy, 0.0f}, vz{s.nz, s.dz, 0.0f};
    const float to_axis = s.radian ? static_cast<float>(2.0 * std::numbers::pi) : 1.0f;
    const Axis fw{s.nw, s.fd * to_axis, s.fo * to_axis};
    const Axis gx{s.gnx > 0 ? s.gnx : s.nx, s.dx, vx.at(s.gx0)}, gy{s.gny > 0 ? s.gny : s.ny, s.dy, vy.at(s.gy0)};
    const float sdx = s.sx0 >= 0.0f ? s.sdx : s.nsx > 1 ? vx.d * static_cast<float>(s.nx / 3) : 1.0f;
    const Axis sx{s.nsx, sdx, s.sx0 >= 0.0f ? s.sx0 : vx.at(s.nsx > 1 ? s.nx / 3 + 1 : s.nx / 2 + 1)};
    const Axis sy{1, 1.0f, s.sy0 >= 0.0f ? s.sy0 : vy.at(s.ny / 2 + 1)};
    const Axis hx{s.nhx, s.dx, -s.dx * static_cast<float>(s.nhx / 2)}, hy{1, s.dy, 0.0f}, h0{1, s.dx, 0.0f};

    core::FArray<float, 3> vel(s.nx, s.ny, s.nz);
    for (int iz = 1; iz <= s.nz; ++iz)
        for (int iy = 1; iy <= s.ny; ++iy)
            for (int ix = 1; ix <= s.nx; ++ix) vel(ix, iy, iz) = s.velocity(ix, iy, iz);
    vak::vak_write_3d(vel, "bvel");
    put_axes("bvel", {vx, vy, vz});

    core::FArray<float, 3> dvel(s.nx, s.ny, s.nz);
    core::FArray<float, 5> img(s.nhx, 1, s.nx, s.ny, s.nz), img0(1, 1, s.nx, s.ny, s.nz);
    if (s.taper) {
        std::fill(dvel.data(), dvel.data() + dvel.size(), 10.0f);
        for (int iz = 1; iz <= s.nz; ++iz)
            for (int iy = 1; iy <= s.ny; ++iy)
                for (int ix = 1; ix <= s.nx; ++ix) {
                    img0(1, 1, ix, iy, iz) = s.taper(ix, iy);
                    for (int ih = 1; ih <= s.nhx; ++ih) img(ih, 1, ix, iy, iz) = s.taper(ix, iy);
                }
    } else {
        fill(g, {dvel.data(), dvel.size()});
        smooth({dvel.data(), dvel.size()}, 1, s.nx, s.ny, s.nz);
        fill(g, {img.data(), img.size()});
        fill(g, {img0.data(), img0.size()});
        smooth({img.data(), img.size()}, s.nhx, s.nx, s.ny, s.nz);
        smooth({img0.data(), img0.size()}, 1, s.nx, s.ny, s.nz);
    }
    vak::vak_write_3d(dvel, "dvel");
    put_axes("dvel", {vx, vy, vz});

    vak::vak_write_5d(img, "dimg");
    put_axes("dimg", {hx, hy, vx, vy, vz});
    vak::vak_write_5d(img0, "bimgh0");
    put_axes("bimgh0", {h0, hy, vx, vy, vz});

    core::FArray<cfloat, 5> sou(gx.n, gy.n, s.nw, s.nsx, 1), rec(gx.n, gy.n, s.nw, s.nsx, 1);
    if (s.wave) {
        for (int is = 1; is <= s.nsx; ++is)
            for (int iw = 1; iw <= s.nw; ++iw)
                for (int iy = 1; iy <= gy.n; ++iy)
                    for (int ix = 1; ix <= gx.n; ++ix)
                        sou(ix, iy, iw, is, 1) = rec(ix, iy, iw, is, 1) =
                            s.wave(s.gx0 + ix - 1, s.gy0 + iy - 1, s.fo + static_cast<float>(iw - 1) * s.fd);
    } else {
        std::vector<float> parts(2 * sou.size());
        fill(g, parts);
        for (std::size_t i = 0; i < sou.size(); ++i)
            sou.data()[i] = s.point ? cfloat(parts[2 * i], parts[2 * i + 1]) : cfloat(1.0f, 0.0f);
        fill(g, parts);
        for (std::size_t i = 0; i < rec.size(); ++i) rec.data()[i] = cfloat(parts[2 * i], parts[2 * i + 1]);
    }
    for (const char* t : {"csou", "crec"}) {
        vak::vak_write_complex_5d(std::string(t) == "csou" ? sou : rec, t);
        put_axes(t, {gx, gy, fw, sx, sy});
        vak::to_history_int("esize", 8, t);
    }
}

// A parameter lo-hi (default def) into lo and hi, with least <= lo <= hi <=
// most.
void range_param(const char* name, const char* def, double least, double most, double& lo, double& hi) {
    char text[32] = {};
    vak::from_param_char(name, text, def);
    std::string range(text, strnlen(text, sizeof text));
    range.erase(range.find_last_not_of(' ') + 1);
    char end = 0;
    if (std::sscanf(range.c_str(), "%lf-%lf%c", &lo, &hi, &end) != 2 || !(lo >= least) || !(hi >= lo) || hi > most)
        vakerr("growth_survey: %s is lo-hi with %g <= lo <= hi <= %g, not %s\n", name, least, most, range.c_str());
}

void job() {
    int seed = 1;
    vak::from_param_int("seed", seed, 1);
    char name[64] = {};
    vak::from_param_char("survey", name, "random");
    vak::from_param_int("line_dip", line_dip, 45);
    vak::from_param_int("line_every", line_every, 2);
    vak::from_param_int("smooth", smooth_passes, 0);
    std::string which(name, strnlen(name, sizeof name));
    which.erase(which.find_last_not_of(' ') + 1);
    Survey s;
    if (which == "random") {
        s = random_survey(static_cast<std::uint64_t>(seed));
    } else if (which == "sweep") {
        int grid_class = 0;
        float dzscale = 1.0f, dxscale = 1.0f;
        vak::from_param_int("class", grid_class, 0);
        vak::from_param_real("dzscale", dzscale, 1.0f);
        vak::from_param_real("dxscale", dxscale, 1.0f);
        char families[16] = {};
        vak::from_param_char("families", families, "sweep");
        std::string set(families, strnlen(families, sizeof families));
        set.erase(set.find_last_not_of(' ') + 1);
        if (set != "sweep" && set != "fresh" && set != "other" && set != "strike" && set != "gradient")
            vakerr("growth_survey: families is sweep, fresh, other, strike or gradient, not %s\n", set.c_str());
        // The contrast vhi / vlo, drawn from lo to hi: contrast=lo-hi.
        double cmin = 0.0, cmax = 0.0;
        range_param("contrast", set == "gradient" ? "1.1-2" : "1.1-3", 1.0, 10.0, cmin, cmax);
        if (set == "gradient") {
            double dmin = 0.0, dmax = 0.0;
            range_param("dips", "0-60", 0.0, 89.0, dmin, dmax);
            s = gradient_survey(static_cast<std::uint64_t>(seed), grid_class, dzscale, dxscale, cmin, cmax, dmin, dmax);
        } else {
            s = sweep_survey(static_cast<std::uint64_t>(seed), grid_class, dzscale, dxscale,
                             set == "fresh"    ? FamilySet::fresh
                             : set == "other"  ? FamilySet::other
                             : set == "strike" ? FamilySet::strike
                                               : FamilySet::sweep,
                             cmin, cmax);
        }
    } else {
        s = named_survey(which);
    }
    int iw = 0;
    vak::from_param_int("iw", iw, 0);
    if (iw >= 1 && iw <= s.nw) {
        s.fo += static_cast<float>(iw - 1) * s.fd;
        s.nw = 1;
        s.words += " nws=1";
    }
    write(s, static_cast<std::uint64_t>(seed));
    const std::string words = s.words + (s.point ? "" : " comsou=y") + (s.radian ? " radian=y" : " radian=n") +
                              " nhx=" + std::to_string(s.nhx) + " dhx=" + num(s.dx) +
                              " ohx=" + num(-s.dx * static_cast<float>(s.nhx / 2));
    std::printf("%s\n", words.c_str());
    std::printf("%dx%dx%d d=%s,%s,%s f=%s+%dx%s Hz %s\n", s.nx, s.ny, s.nz, num(s.dx).c_str(), num(s.dy).c_str(),
                num(s.dz).c_str(), num(s.fo).c_str(), s.nw, num(s.fd).c_str(), s.shape.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    return vak_main::run_program(argc, argv, vak_main::program_doc_path(WEMVA_DOC_NAME, WEMVA_DOC_SOURCE), job);
}

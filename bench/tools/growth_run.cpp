// growth_run: wavetomo's run (same words, same kernels) with the growth
// watch's probe set, so that no run stops on growth. Writes one line to
// the file `result`: the largest judged growth of the run, the largest
// magnitude and the norm of each output, and the largest value of candidate
// criteria replayed from the steps (bench/growth_measure.sh).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fftw3.h>

#include "guarded_exit.h"
#include "keep_6_outputs.h"
#include "kro_kernel_mod.h"
#include "kro_kernel_olk_mod.h"
#include "vak.h"
#include "vak_main.h"
#include "xdr_floats.h"

namespace {

struct event {
    int side;  // 0: a pass begins (block: izs 1)
    float ws;
    std::int32_t izs;
    double before, after;              // the step with its taper
    double inner_before, inner_after;  // the extrapolator alone
};

// The remnant fractions and the ways of adding the growths that the replay
// tries: the largest side alone (the first watch's, without the taper and
// the floor), the two sides of a pass at the same step, the two sides'
// largest growths in the block, every pass's largest growths of both sides
// added, and the terms of the mode's outputs (the watch's: each field's
// largest growth in the block, background S, R, scattered s, r; tomfwd
// max(max(S, s) + R, S + max(R, r)), tomadj S + R + max(s, r), tomimi
// 2 S + max(max(R, s), R + r)).
const double kFractions[] = {0.0, 1e-3, 1e-2, 3e-2, 1e-1, 3e-1};
const char* const kWays[] = {"side", "pass", "block", "all", "terms"};

// Every step of the run, the largest judged growth, and with clamp every
// strengthening step scaled back.
struct record : kro_kernel_mod::growth_probe {
    std::mutex lock;
    std::vector<event> events;
    double judged = 0.0;
    bool clamp = false;
    void pass(bool block) override {
        const std::lock_guard<std::mutex> hold(lock);
        events.push_back({0, 0.0f, block ? 1 : 0, 0.0, 0.0, 0.0, 0.0});
    }
    double step(int side, float ws, std::int32_t izs, double before, double after, double inner_before,
                double inner_after, double j) override {
        const std::lock_guard<std::mutex> hold(lock);
        events.push_back({side, ws, izs, before, after, inner_before, inner_after});
        judged = std::max(judged, j);
        return clamp && after > before && before > 0.0 && std::isfinite(after) ? std::sqrt(before / after) : 1.0;
    }
};

record probe;
std::string result_file, trace_file, outputs_line;

// The growth of one field as the watch counts it with remnant fraction eps.
struct field {
    double log = 0.0, peak = 0.0, most = 0.0, pass_most = 0.0, passes = 0.0;
    void add(double before, double after, double eps) {
        if (!(before > 0.0 && std::isfinite(before))) return;
        peak = std::max(peak, before);
        const double floor = eps * eps * peak;
        const double grown = std::isfinite(after) ? 0.5 * std::log(std::max(after, floor) / std::max(before, floor))
                                                  : INFINITY;
        log = std::max(0.0, log + grown);
        most = std::max(most, log);
        pass_most = std::max(pass_most, log);
        if (std::isfinite(after)) peak = std::max(peak, after);
    }
};

std::string mode;

// The slot (S 0, R 1, s 2, r 3) of side 1 or 2 in pass p of a block.
int slot(int p, int side) {
    if (mode == "tomimi") return p == 1 ? 0 : p == 2 ? 1 : side + 1;
    return p == 1 ? side - 1 : side + 1;
}

// The judged growth of the mode's terms (tomfwd, tomadj, tomimi).
double terms(const double (&g)[4]) {
    const double S = g[0], R = g[1], s = g[2], r = g[3];
    if (mode == "tomfwd") return std::max(std::max(S, s) + R, S + std::max(R, r));
    if (mode == "tomadj") return S + R + std::max(s, r);
    return 2.0 * S + R + std::max(s, r);
}

struct frequency_state {
    field sides[3];
    double slots[4] = {};
};

// The largest value of each way with fraction eps over the recorded steps,
// with the taper (tapered) or without.
std::vector<double> replay(double eps, bool tapered) {
    std::map<float, frequency_state> f;
    std::vector<double> top(std::size(kWays), 0.0);
    int pass = 0;
    for (const event& e : probe.events) {
        if (e.side == 0) {
            pass = e.izs == 1 ? 1 : pass + 1;
            for (auto& [ws, state] : f) {
                for (field& s : state.sides) {
                    if (e.izs == 1)
                        s = {};
                    else
                        s = {.most = s.most, .passes = s.passes + s.pass_most};
                }
                if (e.izs == 1) std::fill(std::begin(state.slots), std::end(state.slots), 0.0);
            }
            continue;
        }
        frequency_state& state = f[e.ws];
        field* sides = state.sides;
        if (tapered)
            sides[e.side].add(e.before, e.after, eps);
        else
            sides[e.side].add(e.inner_before, e.inner_after, eps);
        double& g = state.slots[slot(pass, e.side)];
        g = std::max(g, sides[e.side].log);
        const double judged[] = {std::max(sides[1].log, sides[2].log), sides[1].log + sides[2].log,
                                 sides[1].most + sides[2].most,
                                 sides[1].passes + sides[1].pass_most + sides[2].passes + sides[2].pass_most,
                                 terms(state.slots)};
        for (std::size_t w = 0; w < std::size(kWays); ++w) top[w] = std::max(top[w], judged[w]);
    }
    return top;
}

void write_result(const char* end) {
    std::ostringstream line;
    line << "end=" << end << " judged=" << probe.judged << " steps=" << probe.events.size() << outputs_line;
    for (const bool tapered : {true, false})
        for (const double eps : kFractions) {
            const std::vector<double> top = replay(eps, tapered);
            for (std::size_t w = 0; w < top.size(); ++w)
                line << ' ' << kWays[w] << (tapered ? "" : "-s") << '@' << eps << '=' << top[w];
        }
    std::ofstream(result_file, std::ios::app) << line.str() << '\n';
}

void write_trace() {
    if (trace_file.empty()) return;
    std::ofstream out(trace_file);
    for (const event& e : probe.events)
        out << e.side << ' ' << e.ws << ' ' << e.izs << ' ' << e.before << ' ' << e.after << ' ' << e.inner_before
            << ' ' << e.inner_after << '\n';
}

void write_stopped() {
    write_result("stop");
    write_trace();
}

// A parameter's text without the blanks that pad it.
template <std::size_t N>
std::string trimmed(const char (&text)[N]) {
    std::string s(text, strnlen(text, N));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

// The value of the last in="..." of a history.
std::string data_file(const std::string& history) {
    std::ifstream in(history);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string file;
    for (std::size_t p = text.find("in=\""); p != std::string::npos; p = text.find("in=\"", p + 1))
        if (p == 0 || std::isspace(static_cast<unsigned char>(text[p - 1])))
            file = text.substr(p + 4, text.find('"', p + 4) - p - 4);
    return file;
}

// The samples of the data set whose history is `history`.
std::vector<float> samples(const std::string& history) {
    std::ifstream in(data_file(history), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return testsupport::from_be(bytes);
}

// " name=maxabs,norm" of the output named by parameter tag; with a
// reference (the history of another run's output), " dist=" the relative
// distance ||out - ref|| / ||ref|| ("nan" where the sizes differ or ref is
// zero).
std::string output_stats(const char* tag, const std::string& reference = "") {
    char name[512] = {};
    vak::from_param_char(tag, name);
    const std::vector<float> v = samples(trimmed(name));
    double top = 0.0, sum = 0.0;
    for (const float x : v) {
        top = std::max(top, static_cast<double>(std::fabs(x)));
        sum += static_cast<double>(x) * x;
    }
    std::ostringstream s;
    s << ' ' << tag << '=' << top << ',' << std::sqrt(sum);
    if (reference.empty()) return s.str();
    const std::vector<float> ref = samples(reference);
    double diff = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < std::min(v.size(), ref.size()); ++i) {
        diff += (static_cast<double>(v[i]) - ref[i]) * (static_cast<double>(v[i]) - ref[i]);
        norm += static_cast<double>(ref[i]) * ref[i];
    }
    s << " dist=";
    if (v.size() != ref.size() || !(norm > 0.0))
        s << "nan";
    else
        s << std::sqrt(diff / norm);
    return s.str();
}

void job() {
    char file[512] = {};
    vak::from_param_char("result", file);
    result_file = trimmed(file);
    char trace[512] = {};
    vak::from_param_char("trace", trace, "");
    trace_file = trimmed(trace);
    bool il = false, add = false;
    vak::from_param_bool("bIllumBal", il, false);
    vak::from_param_bool("add", add, false);
    vak::from_param_bool("clamp", probe.clamp, false);
    kro_kernel_mod::set_growth_probe(&probe);
    core::add_failure_cleanup(write_stopped);
    // Plans by FFTW's estimate, never by timing: a measured plan can change
    // the last bits from one run to the next, and a blow-up multiplies them.
    fftwf_set_timelimit(0.0);

    // The probe replays the mode's terms from the first step on.
    char m[16] = {};
    vak::from_param_char("mode", m, "imgadj");
    mode = trimmed(m);
    kro_kernel_olk_mod::kro_kertom_run(add);
    const bool adj = mode != "tomfwd";
    vakkeep_release();
    char reference[512] = {};
    vak::from_param_char("reference", reference, "");
    outputs_line = output_stats(adj ? "dvel" : "dimg", trimmed(reference));
    if (adj && il) outputs_line += output_stats("srIl");
    write_result("finished");
    write_trace();
}

}  // namespace

int main(int argc, char** argv) {
    return vak_main::run_program(argc, argv, vak_main::program_doc_path(WEMVA_DOC_NAME, WEMVA_DOC_SOURCE), job);
}

// Whole data sets of the operator tests: written and read as flat vectors by
// tag, printed from a child process for the parent to read back; the child
// run in a test directory and the kernel set-up in it.
#pragma once

#include <omp.h>

#include <complex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "farray.h"
#include "kro_kernel_mod.h"
#include "kro_fixture.h"
#include "lib_args.h"
#include "vak.h"
#include "vak_surface.h"

namespace dataset_test {

using cplx = std::complex<float>;
using rvec = core::FArray<float, 1>;
using cvec = core::FArray<cplx, 1>;

inline void open_tag(const std::string& tag) { auxinout_(tag.data(), static_cast<std::uint32_t>(tag.size())); }

inline void rewind(const std::string& tag) {
    const int zero = 0;
    sseek_(tag.data(), &zero, &zero, static_cast<std::uint32_t>(tag.size()));
}

inline void put(const std::string& tag, const rvec& v) {
    open_tag(tag);
    rewind(tag);
    vak::vak_write_1d(v, tag);
}
inline void put(const std::string& tag, const cvec& v) {
    open_tag(tag);
    rewind(tag);
    vak::vak_write_complex_1d(v, tag);
}
inline void get(const std::string& tag, rvec& v) {
    rewind(tag);
    vak::vak_read_1d(v, tag);
}
inline void get(const std::string& tag, cvec& v) {
    rewind(tag);
    vak::vak_read_complex_1d(v, tag);
}

// "key v1 v2 ..." on standard output, every value read back exactly.
template <class V>
void print_values(const char* key, const V& a) {
    std::printf("%s", key);
    for (auto x : a) std::printf(" %.17g", static_cast<double>(x));
    std::printf("\n");
}

// The numbers of the line that starts with `key` (a word of its own).
inline std::vector<double> numbers_after(const std::string& out, const std::string& key) {
    std::vector<double> v;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + " ", 0) != 0 && line != key) continue;
        std::istringstream in(line.substr(key.size()));
        double x;
        while (in >> x) v.push_back(x);
        break;
    }
    return v;
}

// The values of a real data set, read from its data file (big-endian
// floats) as the history file names it.
inline std::vector<float> stored_floats(const std::string& history) {
    const std::string hist = testsupport::read_file(history);
    const auto p = hist.rfind("in=\"");
    if (p == std::string::npos) return {};
    const std::string path = hist.substr(p + 4, hist.find('"', p + 4) - p - 4);
    return kro_test::data_floats(path);
}

// Runs fn in a child on `threads` threads, in d with the data path there
// and the command line `words` plus the data path and no header.
inline testsupport::ChildResult run_in(const testsupport::TempDir& d, std::vector<std::string> words, int threads,
                                       const std::function<int()>& fn) {
    testsupport::ChildOptions opt;
    opt.cwd = d.path();
    opt.env["DATAPATH"] = d.path() + "/";
    words.push_back("datapath=" + d.path() + "/");
    words.push_back("head=/dev/null");
    words.push_back("noheader=y");
    return testsupport::run_child(
        [&] {
            omp_set_num_threads(threads);
            testsupport::set_args(words);
            vak::set_no_putch();
            return fn();
        },
        opt);
}

// The grids the kernel set-up hands back.
struct setup_grids {
    base_struct_mod::dat_grid dgrid;
    base_struct_mod::pro_grid pgrid;
    base_struct_mod::vel_grid vgrid;
    base_struct_mod::img_grid igrid;
    kro_struct_mod::hes_grid hgrid;
    kro_struct_mod::kro_ftag ftag;
};

inline setup_grids kernel_setup() {
    setup_grids g;
    kro_kernel_mod::kro_kernel_init(g.dgrid, g.pgrid, g.vgrid, g.igrid, g.hgrid, g.ftag);
    return g;
}

}  // namespace dataset_test

// Runs one case of module vak, named by VAK_DRIVER_CASE; control values come
// from the command line (words starting with "want_").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vak.h"
#include "vak_surface.h"

namespace {

// Gives exactly n bytes in brackets with a NUL written as \0, so the padding of a fixed-length
// value can be seen; the buffer needs no NUL at its end.
std::string shown(const char* buf, std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += buf[k] ? std::string(1, buf[k]) : std::string("\\0");
    return "[" + s + "]";
}

// Puts a comma before each element but the first, so {1, 2, 3} gives "1,2,3" and an empty vector
// gives an empty text.
template <class T>
std::string list(const std::vector<T>& v) {
    std::string s;
    for (const T& x : v) {
        if (!s.empty()) s += ',';
        s += std::to_string(x);
    }
    return s;
}

// Reads a control value of the driver itself through the same parameter call that other cases
// test.
int want_int(const char* name, int def) {
    int v = def;
    vak::from_param_int(name, v, def);
    return v;
}

// Optional dimension arguments: want_dims is a count of n arguments
// (1 to 4), want_esize an esize argument (0 = absent).
void dims(const std::string& what) {
    // Has to stay within 1 to 4: n has four places, and the last print takes the first nd of them.
    int nd = want_int("want_dims", 1);
    int e = want_int("want_esize", 0);
    bool compress = false;
    vak::from_param_bool("want_compress", compress, false);
    // Left empty for 0, so the calls can be made with no element size at all, which is not the
    // same as passing the number 0.
    std::optional<int> esize;
    if (e) esize = e;
    // -7 marks a place that the call did not set when the list is printed.
    int n[4] = {-7, -7, -7, -7};
    // The first dimension goes by reference and is always there; the others are null when not
    // asked for. want_dims=2 gives &n[0], &n[1], null, null.
    int* p[4] = {&n[0], nd > 1 ? &n[1] : nullptr, nd > 2 ? &n[2] : nullptr, nd > 3 ? &n[3] : nullptr};
    if (what == "history_dim") vak::from_history_dim(n[0], p[1], p[2], p[3], esize, compress);
    // This call and from_either_dim are passed three dimensions at most, so with want_dims=4 the
    // fourth number printed stays -7.
    if (what == "aux_dim") vak::from_aux_dim("vel", n[0], p[1], p[2], esize);
    if (what == "either_dim") vak::from_either_dim(n[0], p[1], p[2], esize);
    if (what == "history_dim_array") {
        // The array forms get their count from the length of the vector, not from null pointers.
        std::vector<int> v(static_cast<std::size_t>(nd), -7);
        vak::from_history_dim_array(v, esize);
        std::printf("%s\n", list(v).c_str());
        return;
    }
    if (what == "aux_dim_array") {
        std::vector<int> v(static_cast<std::size_t>(nd), -7);
        vak::from_aux_dim_array("vel", v, esize);
        std::printf("%s\n", list(v).c_str());
        return;
    }
    std::printf("%s\n", list(std::vector<int>(n, n + nd)).c_str());
}

}  // namespace

// Runs one case per process. Several cases ask for a value without giving a default and print
// nothing afterwards, so what they show is how the library call itself ends.
int main() {
    const char* c = std::getenv("VAK_DRIVER_CASE");
    std::string what = c ? c : "";
    vak::vak_init();
    if (what == "param_scalars") {
        // Starts at a value other than the default 1, so the output tells a default that was
        // applied from a variable left alone.
        int nws = -1;
        vak::from_param_int("nws", nws, 1);
        bool memchk = true;
        vak::from_param_bool("memchk", memchk, true);
        float vsfc = 0;
        vak::from_param_real("vsfc", vsfc, 1.5f);
        // The default "ssfpi" fills all five places, so there is no room for padding or a NUL.
        core::FixStr<5> oper("xxxxx");
        vak::from_param_char("oper", oper, "ssfpi");
        // Seven places for a default of two letters: the output shows how the rest is filled, and
        // the Z whether the last place is reached.
        char seven[7] = {'x', 'x', 'x', 'x', 'x', 'x', 'Z'};
        vak::from_par_char("oper", seven, "ab");
        std::printf("nws=%d memchk=%d vsfc=%g oper=%s seven=%s\n", nws, memchk ? 1 : 0, vsfc,
                    shown(oper.data(), 5).c_str(), shown(seven, 7).c_str());
    } else if (what == "param_required") {
        int nws = -1;
        // No default is given, unlike in "param_scalars"; the line below appears only if the call
        // returns.
        vak::from_param_int("nws", nws);
        std::printf("nws=%d\n", nws);
    } else if (what == "echo") {
        float vsfc = 0;
        vak::from_param_real("vsfc", vsfc, 2.5f);
        // The nws read and the "quiet" line fall between switching the echo off and on again, so
        // they can be compared with vsfc before them and nx after them.
        vak::set_no_putch();
        int n = 0;
        vak::from_param_int("nws", n, 3);
        vak::to_history_int("quiet", 1);
        vak::set_yes_putch();
        // Set after the echo is on again; nx, "loud" and mode come after the switch to "dvel".
        vak::set_alternate_putch("dvel");
        vak::from_param_int("nx", n, 7);
        vak::to_history_int("loud", 2);
        core::FixStr<6> mode;
        vak::from_either_char("mode", mode, "tomadj");
    } else if (what == "element_names") {
        // Element 1000 of a list: ws1000 in a history; ns*** or ns1000 on the
        // command line (ns1 to ns999 come from a parameter file).
        std::vector<float> ws(1000, -1.0f);
        // The defaults differ from the -1 in ws, so an element missing from the history prints 0
        // and one never touched prints -1.
        const std::vector<float> zeros(1000, 0.0f);
        vak::from_history_real_array("ws", ws, zeros);
        // Elements are numbered from 1 in the names and from 0 in the vector: ws[99] belongs to
        // ws100 and ws[999] to ws1000.
        std::printf("ws100=%g ws1000=%g\n", ws[99], ws[999]);
        // Puts the ws line out now, so it is not lost if the process ends during the ns reads.
        std::fflush(stdout);
        vak::set_no_putch();
        std::vector<int> ns(1000, 0);
        // want_four chooses between the two array readers for the same name; the exit of either is
        // the result, as ns is not printed.
        if (want_int("want_four", 0))
            vak::from_par_int_array("ns", ns);
        else
            vak::from_param_int_array("ns", ns);
    } else if (what == "long_alternate") {
        // The text is printed only if the library accepts a tag of 257 characters and returns.
        vak::set_alternate_putch(std::string(257, 't'));
        std::printf("switched\n");
    } else if (what == "param_array") {
        vak::set_no_putch();
        std::vector<int> ns(3, 0);
        vak::from_param_int_array("ns", ns);
        std::vector<float> xs(2, 0.0f);
        // One default for each element of xs; ns above is read without any.
        const float def[2] = {0.5f, 0.25f};
        vak::from_par_real_array("xs", xs, def);
        std::printf("ns=%s xs=%g,%g\n", list(ns).c_str(), xs[0], xs[1]);
    } else if (what == "history_lists") {
        std::vector<int> v20(20), v21(21);
        // The choice on k < 20 keeps the write within v20. At k=20 both assignments go to v21, so
        // v20 ends as 1 to 20 and v21 as 1 to 21.
        for (int k = 0; k < 21; ++k) (k < 20 ? v20[k] : v21[k]) = k + 1, v21[k] = k + 1;
        vak::to_history_int_array("a", v20, "h");
        vak::to_history_int_array("b", v21, "h");
        // A fraction, a negative number and a small one, to show how each is written in the
        // history.
        const float r[3] = {1.5f, -0.25f, 1e-3f};
        vak::to_history_real_array("v s", r, "h");
        vak::to_history_int("k", 5, "h");
        vak::to_history_char("t", "abc   ", "h");
    } else if (what == "exist") {
        // One digit for each file, in the order asked: "10" means csou exists and bvel does not.
        std::printf("%d%d\n", vak::exist_file("csou") ? 1 : 0, vak::exist_file("bvel") ? 1 : 0);
    } else if (what == "aux_values") {
        int n1 = 0, nz = -1;
        float d1 = 0;
        // f3 starts as true and the others as false, so a read that changes nothing prints 001.
        bool f1 = false, f2 = false, f3 = true;
        core::FixStr<6> label("zzzzzz");
        vak::from_aux_int("vel", "n1", n1);
        // Only nz has a default here, so it can be absent from the history of "vel" and still give
        // 9.
        vak::from_aux_int("vel", "nz", nz, 9);
        vak::from_aux_real("vel", "d1", d1);
        vak::from_aux_bool("vel", "f1", f1);
        vak::from_aux_bool("vel", "f2", f2);
        vak::from_aux_bool("vel", "f3", f3);
        vak::from_aux_char("vel", "label", label);
        std::printf("n1=%d nz=%d d1=%g f=%d%d%d label=%s\n", n1, nz, d1, f1, f2, f3,
                    shown(label.data(), 6).c_str());
    } else if (what == "aux_missing") {
        // The key comes from a fixed field of 128 characters, much longer than the name, not from
        // a literal.
        core::FixStr<128> key("nz");
        int v = 0;
        vak::from_aux_int("vel", key.view(), v);
    } else if (what == "history_missing") {
        int v = 0;
        vak::from_history_int("nz", v);
    } else if (what == "either_missing") {
        float v = 0;
        vak::from_either_real("nz", v);
    } else if (what == "old_missing") {
        int v = 0;
        vak::from_old_int("n1", v);
    } else if (what == "either_old") {
        int a = 0, b = 0, c2 = 0;
        vak::set_no_putch();
        vak::from_either_int("n1", a);
        vak::from_either_int("n2", b);
        // The default 77 belongs to this read alone; the either reads above have none.
        vak::from_old_int("n2", c2, 77);
        std::printf("either n1=%d n2=%d old n2=%d\n", a, b, c2);
    } else if (what == "conj") {
        bool flag = want_int("want_flag", 1) != 0;
        int v1 = -1, v2 = -1;
        // The two defaults differ from each other and from the starting -1, so the output shows
        // which of the variables was set and from where.
        vak::from_conj_int(flag, "n2", v1, 11, v2, 22);
        std::printf("v1=%d v2=%d\n", v1, v2);
    } else if (what == "history_array") {
        std::vector<int> v{-1, -1, -1, -1};
        const int zeros[4] = {0, 0, 0, 0};
        vak::from_history_int_array("xs", v, zeros);
        std::printf("xs=%s\n", list(v).c_str());
        std::vector<int> w{-1, -1, -1, -1};
        vak::from_history_int_array("ws", w);
        std::printf("ws=%s\n", list(w).c_str());
        // The same list as the first read but without defaults: the zeros that could fill gaps
        // there are not available here, and the line below prints only if the call returns.
        std::vector<int> u{-1, -1, -1, -1};
        vak::from_history_int_array("xs", u);
        std::printf("unreached\n");
    } else if (what == "grid") {
        // Opened unless want_open=0, so the axis count can be asked for with the tag open or not
        // yet open.
        if (want_int("want_open", 1)) auxin_("vel", 3);
        std::printf("%d\n", vak::number_grid_axes("vel"));
    } else if (what == "ndim") {
        // C++ leaves the order of the two calls open, so neither may rely on the other having run
        // first.
        std::printf("%d %d\n", vak::vak_dimension(), vak::vak_dimension("vel"));
    } else if (what.find("dim") != std::string::npos) {
        // This test for "dim" anywhere in the name has to stay after "ndim", which contains it
        // too. A name that dims() does not know, such as "xdim", prints -7 for each place.
        dims(what);
    } else {
        std::fprintf(stderr, "unknown case %s\n", what.c_str());
        return 99;
    }
    return 0;
}

// Dot-product (adjoint) check of a linear operator pair
//   op(adj, add, modl, data):
//   forward  data = (data if add) + F modl,   adjoint  modl = (modl if add) + F' data.
// With random m and d it compares <F m, d> with <m, F' d>, once with add false
// and once with add true, and checks that add false overwrites what the
// output held and that add true only adds. Arrays are any containers of float
// or std::complex<float> with begin()/end() that copy by value (FArray,
// std::vector, ...). Header only; the caller decides how to report.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <random>
#include <sstream>
#include <string>
#include <utility>

namespace kro_dotprod {

inline void randomize(float& v, std::mt19937& g) { v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(g); }
inline void randomize(std::complex<float>& v, std::mt19937& g) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float re = u(g);
    v = {re, u(g)};
}

template <class A>
void randomize(A& a, std::mt19937& g) {
    for (auto& v : a) randomize(v, g);
}

inline std::complex<double> prod(float a, float b) { return double(a) * double(b); }
inline std::complex<double> prod(std::complex<float> a, std::complex<float> b) {
    return std::conj(std::complex<double>(a)) * std::complex<double>(b);
}

// Inner product <a, b> (conjugating a) and the sum of |a_k b_k| as its scale.
template <class A>
std::pair<std::complex<double>, double> dot(const A& a, const A& b) {
    std::complex<double> s = 0.0;
    double m = 0.0;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) {
        const auto p = prod(*ia, *ib);
        s += p;
        m += std::abs(p);
    }
    return {s, m};
}

template <class A>
A minus(const A& a, const A& b) {
    A c = a;
    auto ib = b.begin();
    for (auto& v : c) v -= *ib++;
    return c;
}

template <class A>
double max_abs_diff(const A& a, const A& b) {
    double m = 0.0;
    auto ib = b.begin();
    for (auto ia = a.begin(); ia != a.end(); ++ia, ++ib) m = std::max(m, double(std::abs(*ia - *ib)));
    return m;
}

template <class A>
double max_abs(const A& a) {
    double m = 0.0;
    for (const auto& v : a) m = std::max(m, double(std::abs(v)));
    return m;
}

// Outcome of one pass (add false or add true).
struct result {
    bool add = false;
    double tol = 0.0;
    std::complex<double> lhs, rhs;  // <F m, d> and <m, F' d>
    double forward_scale = 0.0;     // sum of the magnitudes of the products of <F m, d>
    double scale = 0.0;             // the larger of the two sums
    // add false only: how far forward and adjoint with add true, less the
    // output's former contents, differ from them with add false, and the
    // bound that difference must stay under.
    double add_forward_error = 0.0, add_forward_bound = 0.0;
    double add_adjoint_error = 0.0, add_adjoint_bound = 0.0;

    bool nonzero() const { return forward_scale > 0.0; }
    bool adjoint() const { return std::abs(lhs - rhs) <= tol * scale; }
    bool add_consistent() const {
        return add_forward_error <= add_forward_bound && add_adjoint_error <= add_adjoint_bound;
    }
    bool passed() const { return nonzero() && adjoint() && add_consistent(); }
    std::string describe() const {
        std::ostringstream s;
        s << (add ? "add true" : "add false") << ": <Fm,d> = " << lhs << "  <m,F'd> = " << rhs
          << "  scale " << scale;
        if (!add)
            s << "  add-forward error " << add_forward_error << " / " << add_forward_bound << "  add-adjoint error "
              << add_adjoint_error << " / " << add_adjoint_bound;
        return s.str();
    }
};

// Runs both passes. modl_shape and data_shape give the arrays' extents (their
// contents are replaced by random values). tol is relative to the sum of the
// products' magnitudes. real_inner: only the real parts of the inner
// products count (an operator linear over the reals only, such as complex
// data imaged into a real image).
template <class M, class D, class Op>
std::array<result, 2> check_adjoint(Op op, const M& modl_shape, const D& data_shape, double tol = 1e-5,
                                    unsigned seed = 7, bool real_inner = false) {
    std::mt19937 g(seed);
    M m = modl_shape, m0 = modl_shape, madd = modl_shape, mout = modl_shape;
    D d = data_shape, d0 = data_shape, dadd = data_shape, dout = data_shape;
    randomize(m, g);
    randomize(d, g);
    randomize(m0, g);
    randomize(d0, g);

    std::array<result, 2> out;
    for (bool add : {false, true}) {
        result& r = out[add ? 1 : 0];
        r.add = add;
        r.tol = tol;
        D fm = data_shape;
        M ad = modl_shape;
        if (add) {
            dout = d0;
            op(false, true, m, dout);
            fm = minus(dout, d0);
            mout = m0;
            op(true, true, mout, d);
            ad = minus(mout, m0);
        } else {
            randomize(dout, g);  // add false must overwrite this
            op(false, false, m, dout);
            fm = dout;
            randomize(mout, g);
            op(true, false, mout, d);
            ad = mout;
            dadd = d0;
            op(false, true, m, dadd);
            madd = m0;
            op(true, true, madd, d);
            // Forward and adjoint of one input agree with and without add.
            r.add_forward_error = max_abs_diff(minus(dadd, d0), fm);
            r.add_forward_bound = tol * (1.0 + max_abs(d0));
            r.add_adjoint_error = max_abs_diff(minus(madd, m0), ad);
            r.add_adjoint_bound = tol * (1.0 + max_abs(m0));
        }
        const auto [lhs, lscale] = dot(fm, d);
        const auto [rhs, rscale] = dot(m, ad);
        r.lhs = real_inner ? std::complex<double>(lhs.real()) : lhs;
        r.rhs = real_inner ? std::complex<double>(rhs.real()) : rhs;
        r.forward_scale = lscale;
        r.scale = std::max(lscale, rscale);
    }
    return out;
}

}  // namespace kro_dotprod

// Dot-product test of a linear operator pair op(adj, add, modl, data):
// forward data = (data if add) + F modl, adjoint modl = (modl if add) + F' data.
// Checks <F m, d> = <m, F' d> with add false and with add true, and that
// add false overwrites whatever the output held before.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <random>

namespace dottest {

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

// Result of one dot-product test: per add (false, true), the mismatch
// |<F m, d> - <m, F' d>| relative to the larger sum of product magnitudes,
// and for add false the largest difference between an add-true result less
// its start and the add-false result (forward, adjoint), relative to
// 1 + the largest start value.
struct adjoint_check {
    double dot[2] = {0.0, 0.0};
    double scale[2] = {0.0, 0.0};
    std::complex<double> lhs[2], rhs[2];
    double add_fwd = 0.0, add_adj = 0.0;
};

// Runs op on random inputs. modl_shape and data_shape give the arrays'
// extents (their contents are replaced by random values). real_inner: the
// inner products' real parts only (an operator linear over the reals, such
// as complex data to a real image).
template <class M, class D, class Op>
adjoint_check check_adjoint(Op op, const M& modl_shape, const D& data_shape, unsigned seed = 7,
                            bool real_inner = false) {
    adjoint_check c;
    std::mt19937 g(seed);
    M m = modl_shape, m0 = modl_shape, madd = modl_shape, mout = modl_shape;
    D d = data_shape, d0 = data_shape, dadd = data_shape, dout = data_shape;
    randomize(m, g);
    randomize(d, g);
    randomize(m0, g);
    randomize(d0, g);

    for (bool add : {false, true}) {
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
            c.add_fwd = max_abs_diff(minus(dadd, d0), fm) / (1.0 + max_abs(d0));
            c.add_adj = max_abs_diff(minus(madd, m0), ad) / (1.0 + max_abs(m0));
        }
        auto [lhs, lscale] = dot(fm, d);
        auto [rhs, rscale] = dot(m, ad);
        if (real_inner) {
            lhs = lhs.real();
            rhs = rhs.real();
        }
        const int k = add ? 1 : 0;
        c.lhs[k] = lhs;
        c.rhs[k] = rhs;
        c.scale[k] = lscale;
        c.dot[k] = std::abs(lhs - rhs) / std::max({lscale, rscale, 1e-300});
    }
    return c;
}

// check_adjoint within tol (relative, as there).
template <class M, class D, class Op>
void expect_adjoint(Op op, const M& modl_shape, const D& data_shape, double tol = 1e-5, unsigned seed = 7,
                    bool real_inner = false) {
    const adjoint_check c = check_adjoint(op, modl_shape, data_shape, seed, real_inner);
    EXPECT_LE(c.add_fwd, tol);
    EXPECT_LE(c.add_adj, tol);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k ? "add true" : "add false");
        EXPECT_GT(c.scale[k], 0.0) << "the operator gave zero";
        EXPECT_LE(c.dot[k], tol) << "<Fm,d> = " << c.lhs[k] << "  <m,F'd> = " << c.rhs[k];
    }
}

}  // namespace dottest

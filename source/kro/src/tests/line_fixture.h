// Complex lines for the finite-difference solver tests: random lines, span
// views, and a dense double-precision reference solve of a line system.
#pragma once

#include <cmath>
#include <complex>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "dot_product.h"
#include "farray.h"

namespace line_test {

using cd = std::complex<double>;
using line_t = core::FArray<std::complex<float>, 1>;
using dense = std::vector<std::vector<cd>>;

inline line_t random_line(int n, unsigned seed) {
    line_t a(n);
    std::mt19937 g(seed);
    dottest::randomize(a, g);
    return a;
}

inline std::span<std::complex<float>> sp(line_t& a) { return {a.data(), a.size()}; }
inline std::span<const std::complex<float>> csp(const line_t& a) { return {a.data(), a.size()}; }
inline std::span<const float> vsp(const std::vector<float>& v) { return {v.data(), v.size()}; }

// The line system (ah, bh, ch) as a dense matrix.
inline dense to_dense(const line_t& ah, const line_t& bh, const line_t& ch) {
    const int n = static_cast<int>(bh.size());
    dense m(n, std::vector<cd>(n, 0.0));
    for (int j = 0; j < n; ++j) {
        if (j > 0) m[j][j - 1] = cd(ah[j]);
        m[j][j] = cd(bh[j]);
        if (j + 1 < n) m[j][j + 1] = cd(ch[j]);
    }
    return m;
}

// Gaussian elimination with partial pivoting in double precision.
inline std::vector<cd> dense_solve(dense m, std::vector<cd> r) {
    const std::size_t n = r.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t p = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::abs(m[i][k]) > std::abs(m[p][k])) p = i;
        std::swap(m[k], m[p]);
        std::swap(r[k], r[p]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const cd f = m[i][k] / m[k][k];
            for (std::size_t j = k; j < n; ++j) m[i][j] -= f * m[k][j];
            r[i] -= f * r[k];
        }
    }
    std::vector<cd> u(n);
    for (std::size_t k = n; k-- > 0;) {
        cd s = r[k];
        for (std::size_t j = k + 1; j < n; ++j) s -= m[k][j] * u[j];
        u[k] = s / m[k][k];
    }
    return u;
}

inline std::vector<cd> widen(const line_t& a) { return std::vector<cd>(a.begin(), a.end()); }

}  // namespace line_test

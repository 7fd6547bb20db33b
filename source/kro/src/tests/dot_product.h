// GoogleTest form of the dot-product check of kro_dotprod.h: every pass
// (add false, add true) must give a non-zero forward result, equal inner
// products within tol, and add true must only add.
#pragma once

#include <gtest/gtest.h>

#include "kro_dotprod.h"

namespace dottest {

using kro_dotprod::dot;
using kro_dotprod::max_abs;
using kro_dotprod::max_abs_diff;
using kro_dotprod::minus;
using kro_dotprod::prod;
using kro_dotprod::randomize;

template <class M, class D, class Op>
void expect_adjoint(Op op, const M& modl_shape, const D& data_shape, double tol = 1e-5, unsigned seed = 7) {
    for (const auto& r : kro_dotprod::check_adjoint(op, modl_shape, data_shape, tol, seed)) {
        SCOPED_TRACE(r.add ? "add true" : "add false");
        EXPECT_LE(r.add_forward_error, r.add_forward_bound) << r.describe();
        EXPECT_LE(r.add_adjoint_error, r.add_adjoint_bound) << r.describe();
        EXPECT_GT(r.forward_scale, 0.0) << "the operator gave zero";
        EXPECT_TRUE(r.adjoint()) << r.describe();
    }
}

}  // namespace dottest

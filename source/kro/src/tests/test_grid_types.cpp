/*
 * Checks two properties of the shared grid records: a new one starts with zeros, false flags and
 * empty arrays, and a copy owns its arrays, so that writing to the copy leaves the source alone.
 */
#include <gtest/gtest.h>

#include "base_struct_mod.h"
#include "kro_struct_mod.h"

using namespace base_struct_mod;

TEST(GridTypes, FreshRecordsAreZero) {
    dat_grid d;
    pro_grid p;
    out_grid o;
    vel_grid v;
    img_grid i;
    block b;
    kro_struct_mod::hes_grid h;
    EXPECT_EQ(d.agz.n, 0);
    EXPECT_EQ(d.agz.o, 0.0f);
    EXPECT_EQ(d.sz, 0.0f);
    EXPECT_FALSE(d.comsou || d.offset || d.hdrsou || d.smtsou || d.radian);
    EXPECT_TRUE(d.hsou.empty());
    EXPECT_EQ(p.index_datpro_sx, 0);
    EXPECT_EQ(p.nzstep, 0);
    EXPECT_EQ(p.extrap.fd.bndp, std::complex<float>(0.0f, 0.0f));
    EXPECT_TRUE(p.extrap.oper == "");
    EXPECT_EQ(o.index_outpro_zmax, 0);
    EXPECT_EQ(v.index_provel_xmin, 0);
    EXPECT_FALSE(i.stkimg);
    EXPECT_EQ(b.nb, 0);
    EXPECT_TRUE(b.os.empty() && b.blen.empty() && b.indx.empty());
    EXPECT_EQ(h.hestyp, 0);
    kro_struct_mod::kro_ftag t;
    EXPECT_TRUE(t.csou_ == "");
    // view() spans the full 256 characters already on a fresh tag.
    EXPECT_EQ(t.hsou_.view().size(), 256u);
}

TEST(GridTypes, CopiesOwnTheirArrays) {
    dat_grid d;
    d.hsou.resize(2, 3);
    d.hsou(1, 2) = 5.0f;
    dat_grid c = d;
    c.hsou(1, 2) = 7.0f;
    EXPECT_EQ(d.hsou(1, 2), 5.0f);

    block b;
    b.blen.resize(2);
    // The last of two elements is (2): this array counts from 1.
    b.blen(2) = 4;
    block e = b;
    e.blen(2) = 9;
    EXPECT_EQ(b.blen(2), 4);
}

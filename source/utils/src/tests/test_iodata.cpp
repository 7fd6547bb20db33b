#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child.h"

using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;

namespace {

testsupport::ChildResult iodata(const TempDir& d, std::vector<std::string> args) {
    args.insert(args.begin(), "iodata_driver");
    args.push_back("cube=cube.H");
    args.push_back("datapath=" + d.path() + "/");
    testsupport::ChildOptions opt;
    opt.cwd = d.path();
    return run_program(std::string(WEMVA_TEST_BIN_DIR) + "/iodata_driver", args, opt);
}

std::string be_pairs(float re, std::vector<float> im) {
    auto be = [](float v) {
        unsigned char b[4];
        std::memcpy(b, &v, 4);
        return std::string{static_cast<char>(b[3]), static_cast<char>(b[2]), static_cast<char>(b[1]),
                           static_cast<char>(b[0])};
    };
    std::string s;
    for (float i : im) s += be(re) + be(i);
    return s;
}

}  // namespace

// The last shot alone lands on the last ngx*ngy*nws samples; a read of it
// brings it back.
TEST(Iodata, LastShotPlacedAtTheEndAndReadBack) {
    TempDir d;
    auto w = iodata(d, {"case=write", "isx=2", "isy=3"});
    ASSERT_EQ(w.status, 0) << w.err;
    const std::string data = read_file(d.file("cube.H@"));
    ASSERT_EQ(data.size(), 6u * 4 * 8);
    EXPECT_EQ(data.substr(5 * 32), be_pairs(23.f, {0.f, 1.f, 2.f, 3.f}));
    EXPECT_EQ(data.substr(0, 5 * 32), std::string(5 * 32, '\0'));
    auto r = iodata(d, {"case=read", "isx=2", "isy=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "23,0 23,1 23,2 23,3 returned\n");
}

// A shot index outside the cube: the library warns, nothing is transferred
// (a read leaves the buffer as it was) and the call returns; a flag other
// than "reed" and "rite" is fatal.
TEST(Iodata, InvalidWindowAndUnknownFlag) {
    TempDir d;
    ASSERT_EQ(iodata(d, {"case=write"}).status, 0);
    // Reads first: a write run opens the cube anew.
    const std::vector<std::string> cases[] = {
        {"case=read", "isy=0"}, {"case=read", "isy=4"}, {"case=write", "isx=0"}, {"case=write", "isx=3"}};
    for (const auto& c : cases) {
        auto r = iodata(d, c);
        EXPECT_EQ(r.status, 0) << c[1] << r.err;
        EXPECT_NE(r.err.find("Invalid window parameters"), std::string::npos) << c[1] << r.err;
        if (c[0] == "case=read") {
            EXPECT_NE(r.out.find("\n-1,-1 -1,-1 -1,-1 -1,-1 returned\n"), std::string::npos) << c[1] << r.out;
        } else {
            EXPECT_NE(r.out.find("returned\n"), std::string::npos) << c[1];
            EXPECT_EQ(read_file(d.file("cube.H@")), "") << c[1];
        }
    }
    testsupport::ChildResult r;
    for (const char* flag : {"Rite", "reed2", "rit", "READ"}) {
        r = iodata(d, {"case=write", std::string("flag=") + flag});
        EXPECT_EQ(r.status, 23) << flag;
        EXPECT_EQ(r.err, "iodata_driver: error\n") << flag;
        EXPECT_EQ(r.out, "iodata_driver: error\n") << flag;
    }
}

// A transfer the library could not complete is fatal, naming the tag.
TEST(Iodata, ShortReadIsFatal) {
    TempDir d;
    ASSERT_EQ(iodata(d, {"case=write"}).status, 0);
    auto r = iodata(d, {"case=read", "isx=2", "isy=3"});
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find("iodata_driver: iodata: trouble reading shot 2,3 of cube\n"), std::string::npos) << r.err;
}

// wavetomo adding into a velocity perturbation it creates (mode tomadj,
// add=y, dvel absent), killed at each call that changes a file, then the same
// command: what the killed run made is removed before the new run decides
// whether dvel exists, and the run ends with status 0 and a lone run's
// result (or, where the killed run committed, the sum of two), nothing left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "xdr_floats.h"

using namespace testsupport;

namespace {

const std::string kWavetomo = std::string(WEMVA_TEST_BIN_DIR) + "/wavetomo";

// Reproducible values in [-1, 1).
std::vector<float> randoms(std::size_t n, std::uint32_t seed) {
    std::vector<float> c(n);
    for (auto& v : c) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
    return c;
}

// A data set NAME.H in dir, its data NAME.H@ beside it.
void put(const TempDir& dir, const std::string& name, const std::string& axes, const std::vector<float>& values,
         int esize = 4) {
    write_file(dir.file(name + ".H@"), be_floats(values));
    write_file(dir.file(name + ".H"), axes + "esize=" + std::to_string(esize) + "\nin=\"" + dir.file(name + ".H@") +
                                          "\"\ndata_format=\"xdr_float\"\n");
}

TEST(KeepingNewOutput, WavetomoAddingIntoANewPerturbationKilledAtEachCall) {
    TempDir dir;
    const std::string tmp = dir.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    // An 8 x 4 x 3 velocity at 10 m; 4 x 1 receivers, two frequencies, one shot.
    const std::string vel_axes = "n1=8 d1=10 o1=0\nn2=4 d2=10 o2=0\nn3=3 d3=10 o3=0\n";
    const std::string data_axes = "n1=4 d1=10 o1=20\nn2=1 d2=10 o2=10\nn3=2 d3=20 o3=60\nn4=1 d4=30 o4=40\n"
                                  "n5=1 d5=10 o5=15\n";
    const std::string img_axes = "n1=1 d1=10 o1=0\nn2=1 d2=10 o2=0\nn3=8 d3=10 o3=0\nn4=4 d4=10 o4=0\n"
                                 "n5=3 d5=10 o5=0\n";
    std::vector<float> v(8 * 4 * 3);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1500.0f + 10.0f * static_cast<float>(i % 8);
    put(dir, "bvel", vel_axes, v);
    put(dir, "csou", data_axes, randoms(2 * 4 * 2, 1), 8);
    put(dir, "crec", data_axes, randoms(2 * 4 * 2, 2), 8);
    put(dir, "dimg", img_axes, randoms(8 * 4 * 3, 3));
    const testsupport::KilledAtEachCall k{
        [&] {
            // The outputs absent, and whatever an earlier trial left of them.
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                if (const std::string n = e.path().filename().string();
                    n.starts_with("dvel.H") || n.starts_with("srIl.H"))
                    std::filesystem::remove(e.path());
        },
        [&](const std::map<std::string, std::string>& env) {
            ChildOptions opt;
            opt.cwd = dir.path();
            opt.unset_env = {"DATAPATH"};
            opt.env = env;
            opt.env.emplace("OMP_NUM_THREADS", "1");
            opt.env["TMPDIR"] = tmp;
            testsupport::preload(opt.env, WEMVA_KILL_AT_CALL);
            return run_program(kWavetomo,
                               {"wavetomo", "datapath=" + dir.path() + "/", "memchk=n", "report=n", "mode=tomadj",
                                "add=y", "csou=csou.H", "crec=crec.H", "bvel=bvel.H", "dimg=dimg.H", "dvel=dvel.H",
                                "srIl=srIl.H"},
                               opt);
        },
        [&] { return testsupport::undated_files_in({{dir.path(), ""}, {tmp, "tmp/"}}); }};
    k.lay();
    const auto lone = k.run({});
    ASSERT_EQ(lone.status, 0) << lone.err;
    const auto once = k.state();
    ASSERT_TRUE(once.count("dvel.H") && once.count("dvel.H@"));
    ASSERT_EQ(k.run({}).status, 0);
    const auto twice = k.state();
    testsupport::kill_at_each_call(k, dir.file("calls"),
                                   [&](long, const auto& now) { EXPECT_TRUE(now == once || now == twice); });
}

}  // namespace

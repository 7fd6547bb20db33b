// A run killed while it writes an output it creates (an update tag whose
// history did not exist), then the same command: what the killed run made
// is removed before the new run looks at the name, and the new run creates
// the output afresh (or, where the killed run committed, runs on it): status
// 0, a lone run's result, nothing left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "xdr_floats.h"

using testsupport::ChildOptions;
using testsupport::TempDir;

namespace {

const std::string kStepdir = std::string(WEMVA_TEST_BIN_DIR) + "/stepdir";

TEST(KeepingNewOutput, StepdirIntoANewDirectionKilledAtEachCall) {
    TempDir d;
    const std::string data = d.file("data"), tmp = d.file("tmp");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    std::vector<float> g(4 * 3 * 2);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = 0.25f * static_cast<float>(i) - 2.0f;
    const testsupport::KilledAtEachCall k{
        [&] {
            testsupport::write_file(data + "/g.H@", testsupport::be_floats(g));
            testsupport::write_file(d.file("g.H"), "\t\tn1=4 d1=1 o1=0\n\t\tn2=3 d2=1 o2=0\n\t\tn3=2 d3=1 o3=0\n"
                                                   "\t\tin=\"" + data + "/g.H@\"\n\t\tdata_format=\"xdr_float\"\n");
            // The output absent, and whatever an earlier trial left of it.
            for (const std::string& dir : {d.path(), data})
                for (const auto& e : std::filesystem::directory_iterator(dir))
                    if (e.path().filename().string().starts_with("new.H")) std::filesystem::remove(e.path());
        },
        [&](const std::map<std::string, std::string>& env) {
            ChildOptions opt;
            opt.cwd = d.path();
            opt.unset_env = {"DATAPATH"};
            opt.env = env;
            testsupport::preload(opt.env, WEMVA_KILL_AT_CALL);
            opt.env["TMPDIR"] = tmp;
            return testsupport::run_program(kStepdir, {"stepdir", "grdo=g.H", "srch=new.H", "datapath=" + data + "/"},
                                            opt);
        },
        [&] { return testsupport::undated_files_in({{d.path(), ""}, {data, "data/"}, {tmp, "tmp/"}}); }};
    k.lay();
    const auto lone = k.run({});
    ASSERT_EQ(lone.status, 0) << lone.err;
    const auto once = k.state();
    ASSERT_TRUE(once.count("new.H") && once.count("data/new.H@"));
    ASSERT_EQ(k.run({}).status, 0);
    const auto twice = k.state();
    // Rolled back and made afresh, or committed and run again.
    testsupport::kill_at_each_call(k, d.file("calls"),
                                   [&](long, const auto& now) { EXPECT_TRUE(now == once || now == twice); });
}

}  // namespace

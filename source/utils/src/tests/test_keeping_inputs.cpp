// An input is put right before it is read, and read under a shared lock: a
// shotrand killed at each call that changes a file, then another shotrand
// reading its output as its source spectrum ends with status 0, reads the
// output as before the killed run or as that run committed it, and leaves
// nothing of the killed run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>

#include "child.h"

using testsupport::ChildOptions;
using testsupport::TempDir;

namespace {

const std::string kShotrand = std::string(WEMVA_BINARY_DIR) + "/source/utils/src/shotrand";

TEST(KeepingInputs, AKilledShotrandsOutputIsPutRightBeforeItIsRead) {
    TempDir d;
    const std::string data = d.file("data"), tmp = d.file("tmp");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    const auto shotrand = [&](const std::string& soufnc, const std::string& output,
                              const std::map<std::string, std::string>& env) {
        ChildOptions opt;
        opt.cwd = d.path();
        opt.unset_env = {"DATAPATH"};
        opt.env = env;
        testsupport::preload(opt.env, WEMVA_KILL_AT_CALL);
        opt.env["TMPDIR"] = tmp;
        return testsupport::run_program(kShotrand, {"shotrand", "soufnc=" + soufnc, "ngx=4", "nsx=2", "iseed=3",
                                                    "output=" + output, "datapath=" + data + "/"},
                                        opt);
    };
    const testsupport::KilledAtEachCall k{
        [&] {
            testsupport::write_file(d.file("spec.bin"), std::string(32, '\x3f'));
            testsupport::write_file(d.file("spec.H"), "\t\tn1=4\n\t\td1=0.5\n\t\to1=2.5\n\t\tesize=8\n\t\tin=\"" +
                                                          d.file("spec.bin") + "\"\n\t\tdata_format=\"xdr_float\"\n");
            testsupport::write_file(d.file("o.H"), "\t\tn1=4\n\t\td1=1\n\t\to1=0\n\t\tesize=8\n"
                                                   "\t\tdata_format=\"xdr_float\"\n\t\tin=\"" + data + "/o.H@\"\n");
            testsupport::write_file(data + "/o.H@", std::string(32, '\x40'));
            unlink(d.file("r.H").c_str());
            unlink((data + "/r.H@").c_str());
        },
        [&](const std::map<std::string, std::string>& env) { return shotrand("spec.H", "o.H", env); },
        [&] { return testsupport::undated_files_in({{d.path(), ""}, {data, "data/"}, {tmp, "tmp/"}}); }};
    // The reader's result on the output before the run, and as a run left it.
    const auto read_after = [&] {
        const auto r = shotrand("o.H", "r.H", {});
        EXPECT_EQ(r.status, 0) << r.err;
        return k.state();
    };
    k.lay();
    const auto before = read_after();
    k.lay();
    ASSERT_EQ(k.run({}).status, 0);
    const auto after = read_after();
    const long calls = testsupport::calls_of_a_run(k, d.file("calls"));
    EXPECT_GT(calls, 10);
    for (long call = 1; call <= calls; ++call) {
        SCOPED_TRACE("killed at call " + std::to_string(call));
        k.lay();
        ASSERT_EQ(k.run({{"WEMVA_KILL_CALL", std::to_string(call)}}).status, 128 + SIGKILL);
        const auto now = read_after();
        EXPECT_TRUE(now == before || now == after);
    }
}

}  // namespace

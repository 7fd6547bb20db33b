// A rollback removes or writes no file of the user's that the run did not
// make or keep: an existing output data file the run may not open (mode
// 000) is left as it was when the run is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "child.h"

using testsupport::ChildOptions;
using testsupport::TempDir;

namespace {

const std::string kShotrand = std::string(WEMVA_BINARY_DIR) + "/source/utils/src/shotrand";

TEST(KeepingUsersFiles, AnOutputDataFileOfModeZeroIsNeverRemoved) {
    TempDir d;
    const std::string data = d.file("data");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    testsupport::write_file(d.file("spec.bin"), std::string(32, '\0'));
    testsupport::write_file(d.file("spec.H"), "\t\tn1=4\n\t\td1=0.5\n\t\to1=2.5\n\t\tesize=8\n\t\tin=\"" +
                                                  d.file("spec.bin") + "\"\n\t\tdata_format=\"xdr_float\"\n");
    testsupport::write_file(d.file("o.H"), "\t\tn1=3\n\t\tesize=8\n\t\tin=\"" + data + "/o.H@\"\n");
    testsupport::write_file(data + "/o.H@", std::string(24, '7'));
    ASSERT_EQ(chmod((data + "/o.H@").c_str(), 0), 0);
    const auto before = testsupport::files_in(d), data_before = testsupport::files_in(data);
    ChildOptions opt;
    opt.cwd = d.path();
    opt.unset_env = {"DATAPATH"};
    const auto r = testsupport::run_child(
        [&] {
            // Root gives up writing where the permissions say no.
            if (!testsupport::obey_permissions(true)) return 90;
            const std::vector<std::string> args = {"shotrand", "soufnc=spec.H", "output=o.H", "ngx=2",
                                                   "datapath=" + data + "/"};
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(kShotrand.c_str(), argv.data());
            return 127;
        },
        opt);
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_EQ(r.err, "fd_open: Permission denied\nshotrand:  unable to open output datafile " + data +
                         "/o.H@ for tag output \n");
    EXPECT_EQ(testsupport::files_in(d), before);
    EXPECT_EQ(testsupport::files_in(data), data_before);
    struct stat st;
    ASSERT_EQ(stat((data + "/o.H@").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0u);
}

}  // namespace

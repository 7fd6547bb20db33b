// Two FUSE mounts of one directory keep their locks apart, as two nodes do:
// a run through the second mount tells a live writer on the first by its
// journal's run line, never by the lock it is granted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "mounts.h"
#include "xdr_floats.h"

using namespace testsupport;

namespace {

const std::string kStepdir = std::string(WEMVA_TEST_BIN_DIR) + "/stepdir";

// A second bindfs mount of the directory under, for as long as the object
// lasts (empty path where it could not be mounted).
class SecondMount {
public:
    explicit SecondMount(const std::string& under) {
        const std::string point = base_.file("mnt");
        mkdir(point.c_str(), 0755);
        daemon_ = fork();
        if (daemon_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            execlp("bindfs", "bindfs", "-f", under.c_str(), point.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000 && daemon_ > 0; ++i) {
            struct stat in, above;
            if (stat(point.c_str(), &in) == 0 && stat(base_.path().c_str(), &above) == 0 && in.st_dev != above.st_dev) {
                point_ = point;
                return;
            }
            const timespec step{0, 10000000};
            nanosleep(&step, nullptr);
        }
    }
    ~SecondMount() {
        if (!point_.empty() && umount2(point_.c_str(), 0) != 0) umount2(point_.c_str(), MNT_DETACH);
        if (daemon_ > 0) {
            if (point_.empty()) kill(daemon_, SIGKILL);
            waitpid(daemon_, nullptr, 0);
        }
    }
    SecondMount(const SecondMount&) = delete;
    SecondMount& operator=(const SecondMount&) = delete;
    const std::string& path() const { return point_; }

private:
    TempDir base_;
    std::string point_;
    pid_t daemon_ = -1;
};

std::vector<float> values(std::uint32_t seed) {
    std::vector<float> c(60);
    for (float& v : c) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<float>(seed >> 8) / 4194304.0f - 2.0f;
    }
    return c;
}

// The cubes of a cgstep run in dir, each history's data named relative to
// the run's directory (so a run through either mount reads its own).
void lay(const std::string& dir) {
    std::uint32_t seed = 21;
    for (const char* name : {"go", "gp", "s"}) {
        write_file(dir + "/" + name + ".H@", testsupport::be_floats(values(seed++)));
        write_file(dir + "/" + name + ".H",
                   "\t\tn1=4\n\t\td1=12.5\n\t\to1=-25\n\t\tn2=3\n\t\td2=10\n\t\to2=0\n\t\tn3=5\n\t\td3=5\n\t\to3=100\n"
                   "\t\tin=\"" + std::string(name) + ".H@\"\n\t\tdata_format=\"xdr_float\"\n");
    }
}

ChildOptions in(const std::string& dir) {
    ChildOptions opt;
    opt.cwd = dir;
    opt.unset_env = {"DATAPATH"};
    return opt;
}

const std::vector<std::string> kWriter = {"stepdir", "method=cgstep", "grdo=go.H", "grdp=gp.H", "srch=s.H"};

}  // namespace

// A writer on the first mount is held at its first read of grdp's data;
// there a reader of its srch through the second mount is refused (status
// 23, nothing created), and the writer then ends with a lone run's result.
TEST(KeepingTwoMounts, AReaderThroughTheSecondMountIsRefusedBesideALiveWriter) {
    testsupport::Mount m(testsupport::Fs::bindfs);
    WEMVA_NEED_MOUNT(m);
    SecondMount two(m.path());
    if (two.path().empty()) {
        if (testsupport::places_required()) GTEST_FAIL() << "a second bindfs mount could not be made";
        GTEST_SKIP() << "a second bindfs mount could not be made";
    }
    TempDir alone, held;
    lay(alone.path());
    ASSERT_EQ(run_program(kStepdir, kWriter, in(alone.path())).status, 0);
    const std::string first = m.path() + "/run", second = two.path() + "/run";
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    lay(first);
    const std::string reader = "cd " + shell_quote(second) + " && " + shell_quote(kStepdir) +
                               " grdo=s.H srch=u.H datapath=./ 2>" + shell_quote(held.file("err")) +
                               " >/dev/null; echo $? >" + shell_quote(held.file("status"));
    ChildOptions opt = in(first);
    testsupport::preload(opt.env, WEMVA_HOLD_AT_READ);
    opt.env["WEMVA_HOLD_AT"] = first + "/gp.H@";
    opt.env["WEMVA_HOLD_RUN"] = reader;
    const ChildResult writer = run_program(kStepdir, kWriter, opt);
    ASSERT_EQ(read_file(held.file("status")), "23\n") << read_file(held.file("err"));
    EXPECT_NE(read_file(held.file("err")).find("history \"s.H\" of tag grdo: another run is writing it; run this "
                                               "command again once that run has ended; it is not read\n"),
              std::string::npos)
        << read_file(held.file("err"));
    ASSERT_EQ(writer.status, 0) << writer.err;
    EXPECT_EQ(testsupport::files_in(first), testsupport::files_in(alone.path()));
}

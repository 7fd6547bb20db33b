#include "mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace testsupport {

namespace {

const char* name_of(Fs fs) { return fs == Fs::bindfs ? "bindfs mount" : "ext4 -I 128 mount"; }

// The tool's full path on PATH or in the system's sbin directories, or "".
std::string tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string full = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(full.c_str(), X_OK) == 0) return full;
        at = end + 1;
    }
    return "";
}

// Starts argv (argv[0] a full path), its standard error to the file err;
// the child ends with this process (SIGTERM).
pid_t start(const std::vector<std::string>& argv, const std::string& err) {
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) dup2(fd, 2);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
    }
    execv(av[0], av.data());
    _exit(127);
}

// The status of a child, waited for up to seconds (-1: still running).
int wait_for(pid_t pid, double seconds) {
    for (long i = 0;; ++i) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 || i * 0.01 >= seconds) return -1;
        const timespec step{0, 10000000};
        nanosleep(&step, nullptr);
    }
}

// The first line of a file (a tool's complaint).
std::string first_line(const std::string& path) {
    const std::string text = read_file(path);
    return text.substr(0, text.find('\n'));
}

// Runs argv to its end: "" or what went wrong.
std::string run_tool(const std::vector<std::string>& argv, const std::string& err) {
    const int status = wait_for(start(argv, err), 60);
    if (status == 0) return "";
    return argv[0] + " ended with status " + std::to_string(status) + ": " + first_line(err);
}

// A mount namespace of this process's own (once), its mounts private.
std::string own_namespace() {
    static const std::string why = [] {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount --make-rprivate /: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

bool is_mount_point(const std::string& dir) {
    struct stat in, above;
    return stat(dir.c_str(), &in) == 0 && stat((dir + "/..").c_str(), &above) == 0 && in.st_dev != above.st_dev;
}

}  // namespace

Mount::Mount(Fs fs) {
    if (const std::string why = attach(fs); !why.empty()) why_ = std::string(name_of(fs)) + ": " + why;
    else point_ = base_.file("mnt");
}

std::string Mount::attach(Fs fs) {
    if (geteuid() != 0) return "the tests do not run as root, so they cannot mount a file system";
    const std::string program = fs == Fs::bindfs ? "bindfs" : "mkfs.ext4";
    const std::string full = tool(program);
    if (full.empty()) return program + " not found (scripts/setup.sh installs it)";
    if (const std::string why = own_namespace(); !why.empty()) return "no mount namespace of its own: " + why;
    const std::string point = base_.file("mnt"), err = base_.file("err");
    mkdir(point.c_str(), 0755);
    if (fs == Fs::bindfs) {
        const std::string under = base_.file("under");
        mkdir(under.c_str(), 0755);
        daemon_ = start({full, "-f", under, point}, err);
        for (int i = 0; i < 1000 && !is_mount_point(point); ++i)
            if (wait_for(daemon_, 0.01) >= 0) {
                daemon_ = -1;
                return "bindfs ended: " + first_line(err);
            }
        return is_mount_point(point) ? "" : "bindfs did not mount within 10 s: " + first_line(err);
    }
    const std::string image = base_.file("image"), mounter = tool("mount");
    if (mounter.empty()) return "mount not found";
    write_file(image, "");
    if (truncate(image.c_str(), 32L << 20) != 0) return "image: " + std::string(std::strerror(errno));
    if (auto why = run_tool({full, "-q", "-I", "128", image}, err); !why.empty()) return why;
    return run_tool({mounter, "-o", "loop", image, point}, err);
}

Mount::~Mount() {
    if (!point_.empty() && umount2(point_.c_str(), 0) != 0) umount2(point_.c_str(), MNT_DETACH);
    if (daemon_ > 0 && wait_for(daemon_, 10) < 0) {
        kill(daemon_, SIGKILL);
        wait_for(daemon_, 10);
    }
}

bool places_required() {
    const char* v = std::getenv("WEMVA_REQUIRE_PLACES");
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace testsupport

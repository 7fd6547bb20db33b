/*
 * Mounts one file system of a chosen kind under a temporary directory and takes it down again. The
 * constructor names the point and calls attach, which enters a private mount namespace and hands
 * over to fuse, sshfs, image or mount, or mounts overlay itself; the answer is an empty string or
 * one line saying why not. A mount that worked is listed in mounts_ and a running daemon in
 * daemons_, so the destructor can undo even a half-made place. point_ is set only after attach
 * succeeds, and it alone decides mounted().
 */
#include "mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace testsupport {

namespace {

const char* name_of(Fs fs) {
    switch (fs) {
        case Fs::bindfs: return "bindfs mount";
        case Fs::bindfs_twice: return "two bindfs mounts";
        case Fs::bindfs_named: return "bindfs mount of a directory named with a blank and a comma";
        case Fs::sshfs: return "sshfs mount";
        case Fs::sshfs_uncached: return "sshfs mount without caches";
        case Fs::ext4_128: return "ext4 -I 128 mount";
        case Fs::xfs: return "xfs mount";
        case Fs::btrfs_subvol: return "btrfs subvolume mount";
        case Fs::tmpfs: return "tmpfs mount";
        case Fs::overlay: return "overlay mount";
    }
    return "mount";
}

// The tool's full path on PATH or in the system's sbin directories, or "".
std::string tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    for (std::size_t at = 0; at <= dirs.size();) {
        // With no further colon find gives npos, which min turns into the length, so the last
        // directory is still tried and the loop then ends. Empty elements, as at the front when
        // PATH is unset, are skipped.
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
    // The pointers are gathered before the fork, so the child need not allocate memory between
    // fork and execv.
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Set in the child, as fork clears this setting; it lasts through execv of an ordinary
    // program.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Truncated on each start, so first_line reports the latest tool only. If it cannot be opened
    // the child keeps the inherited standard error.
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
    // Polls every 10 ms. With seconds 0.01 it looks, sleeps once, looks again and gives up; 60
    // allows about 6000 sleeps. A child ended by a signal gives 128 plus its number, so SIGKILL
    // gives 137. A failing waitpid also gives -1.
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
    // The static runs this once per process, so a second Mount gets the first result, a failure
    // included. Making the mounts private after unshare keeps later ones from spreading to the
    // namespace the process came from.
    static const std::string why = [] {
        if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount --make-rprivate /: ") + std::strerror(errno);
        return std::string();
    }();
    return why;
}

// At the root of a mount, .. leads to the directory above it on the other file system, so the
// device numbers differ. An ordinary directory shares its parent's number.
bool is_mount_point(const std::string& dir) {
    struct stat in, above;
    return stat(dir.c_str(), &in) == 0 && stat((dir + "/..").c_str(), &above) == 0 && in.st_dev != above.st_dev;
}

// The full path of tool name in full: "" or why it cannot be run.
std::string find(const std::string& name, std::string& full) {
    full = tool(name);
    return full.empty() ? name + " not found (scripts/setup.sh installs it)" : "";
}

// A TCP port of 127.0.0.1 that nothing listens on now (0: none).
int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    const bool got = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0;
    if (fd >= 0) close(fd);
    return got ? ntohs(at.sin_port) : 0;
}

// Whether something listens on port of 127.0.0.1.
bool listening(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool yes = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    if (fd >= 0) close(fd);
    return yes;
}

}  // namespace

Mount::Mount(Fs fs, const std::function<void(const std::string& dir)>& lay) {
    const std::string point = base_.file("mnt");
    if (fs == Fs::overlay && lay) {
        mkdir(base_.file("lower").c_str(), 0755);
        lay(base_.file("lower"));
    }
    if (const std::string why = attach(fs, point); !why.empty()) {
        why_ = std::string(name_of(fs)) + ": " + why;
        return;
    }
    point_ = point;
    if (fs != Fs::overlay && lay) lay(point_);
}

std::string Mount::attach(Fs fs, const std::string& point) {
    if (geteuid() != 0) return "the tests do not run as root, so they cannot mount a file system";
    if (const std::string why = own_namespace(); !why.empty()) return "no mount namespace of its own: " + why;
    mkdir(point.c_str(), 0755);
    // Must come before beneath() is called, which builds its path from under_.
    if (fs == Fs::bindfs_named) under_ = "under, named";
    const std::string under = beneath();
    std::string full, btrfs;
    switch (fs) {
        case Fs::bindfs:
        case Fs::bindfs_named:
        case Fs::bindfs_twice:
            if (auto why = find("bindfs", full); !why.empty()) return why;
            mkdir(under.c_str(), 0755);
            // Returns here for a failure or a single mount; only bindfs_twice goes on, with a
            // second daemon over the same directory.
            if (auto why = fuse({full, "-f", under, point}, point); !why.empty() || fs != Fs::bindfs_twice)
                return why;
            mkdir(base_.file("mnt2").c_str(), 0755);
            second_ = base_.file("mnt2");
            return fuse({full, "-f", under, second_}, second_);
        case Fs::sshfs: return sshfs(point, true);
        case Fs::sshfs_uncached: return sshfs(point, false);
        case Fs::ext4_128: return image({"mkfs.ext4", "-q", "-I", "128"}, 32, "loop", point);
        case Fs::xfs: return image({"mkfs.xfs", "-q"}, 300, "loop", point);  // xfs's least size
        case Fs::btrfs_subvol:
            // btrfs's least size; the top mounted beside to make the subvolume.
            if (auto why = find("btrfs", btrfs); !why.empty()) return why;
            // This first mount goes into mounts_ ahead of the final one, so the destructor
            // unmounts it last.
            if (auto why = image({"mkfs.btrfs", "-q"}, 114, "loop", base_.file("top")); !why.empty()) return why;
            if (auto why = run_tool({btrfs, "-q", "subvolume", "create", base_.file("top/vol")}, base_.file("err"));
                !why.empty())
                return why;
            return mount({"mount", "-o", "loop,subvol=vol", base_.file("image"), point});
        case Fs::tmpfs: return mount({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", point});
        case Fs::overlay: {
            // Options name the layers: commas, colons and backslashes escaped.
            std::string layers;
            // Builds lowerdir=A,upperdir=B,workdir=C; a directory /t/a,b is written /t/a\,b so its
            // comma does not end the option. Upper and work lie in base_ together, as overlayfs
            // requires them on one file system.
            for (const char* layer : {"lower", "upper", "work"}) {
                const std::string dir = base_.file(layer);
                mkdir(dir.c_str(), 0755);
                if (!layers.empty()) layers += ',';
                layers.append(layer).append("dir=");
                for (const char c : dir) {
                    if (c == ',' || c == ':' || c == '\\') layers += '\\';
                    layers += c;
                }
            }
            // The :: is needed, as the member mount would hide the system call. The member also
            // lists the point in mounts_, so that is done here by hand.
            if (::mount("overlay", point.c_str(), "overlay", 0, layers.c_str()) != 0)
                return "mount -t overlay: " + std::string(std::strerror(errno));
            mounts_.push_back(point);
            return "";
        }
    }
    return "no such place";
}

std::string Mount::fuse(const std::vector<std::string>& argv, const std::string& point) {
    const std::string err = base_.file("err");
    const pid_t daemon = start(argv, err);
    // Listed before the wait, so a daemon that never mounts is still ended by the destructor; one
    // that ends by itself is already reaped and is taken off, since its pid may be reused.
    daemons_.push_back(daemon);
    // Up to 1000 waits of about 10 ms make the 10 s of the message below. The mount counts as
    // there once the device number changes, not when the daemon has started.
    for (int i = 0; i < 1000 && !is_mount_point(point); ++i)
        if (wait_for(daemon, 0.01) >= 0) {
            daemons_.pop_back();
            return argv[0] + " ended: " + first_line(err);
        }
    if (!is_mount_point(point)) return argv[0] + " did not mount within 10 s: " + first_line(err);
    mounts_.push_back(point);
    return "";
}

// An sshd of its own on 127.0.0.1 (its host key and the client's key made
// here, keys only, root let in), and sshfs over it of a directory here;
// where not cached, neither sshfs nor the kernel keeps names or attributes.
std::string Mount::sshfs(const std::string& point, bool cached) {
    std::string keygen, sshd, sshfs, ssh;
    for (auto [name, full] : {std::pair{"ssh-keygen", &keygen}, {"sshd", &sshd}, {"sshfs", &sshfs}, {"ssh", &ssh}})
        if (auto why = find(name, *full); !why.empty()) return why;
    ssh_ = std::make_unique<TempDir>(kShortPath);
    const std::string err = base_.file("err"), host = ssh_->file("host"), client = ssh_->file("client");
    for (const auto& key : {host, client})
        if (auto why = run_tool({keygen, "-q", "-t", "ed25519", "-N", "", "-f", key}, err); !why.empty()) return why;
    // sshd's privilege separation directory (made at boot where sshd runs).
    if (mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) return "/run/sshd: " + std::string(std::strerror(errno));
    const int port = free_port();
    if (port == 0) return "no free port on 127.0.0.1";
    const std::string config = ssh_->file("sshd_config");
    write_file(config, "ListenAddress 127.0.0.1:" + std::to_string(port) + "\nHostKey " + host +
                           "\nPidFile none\nAuthorizedKeysFile " + client +
                           ".pub\nPermitRootLogin prohibit-password\nPubkeyAuthentication yes\n"
                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                           "Subsystem sftp internal-sftp\nLogLevel ERROR\n");
    // -D keeps sshd in the foreground, so this pid is the daemon's. Its messages get a file of
    // their own, because err is truncated when sshfs starts.
    const pid_t daemon = start({sshd, "-D", "-e", "-f", config}, ssh_->file("sshd.err"));
    daemons_.push_back(daemon);
    for (int i = 0; i < 1000 && !listening(port); ++i)
        if (wait_for(daemon, 0.01) >= 0) {
            daemons_.pop_back();
            return "sshd ended: " + first_line(ssh_->file("sshd.err"));
        }
    if (!listening(port)) return "sshd did not listen within 10 s: " + first_line(ssh_->file("sshd.err"));
    const std::string under = base_.file("under");
    mkdir(under.c_str(), 0755);
    // -F /dev/null leaves out the user's ssh settings, and BatchMode makes ssh fail rather than
    // ask. The last options switch off sshfs's directory cache and set the kernel's name and
    // attribute times to 0.
    return fuse({sshfs, "-f", "-F", "/dev/null", "-o",
                 "IdentityFile=" + client + ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes," +
                     "LogLevel=ERROR,port=" + std::to_string(port) +
                     (cached ? "" : ",dir_cache=no,entry_timeout=0,attr_timeout=0,negative_timeout=0"),
                 "root@127.0.0.1:" + under, point},
                point);
}

// A file system that mkfs makes on a sparse image of mib MiB, mounted with
// options.
std::string Mount::image(const std::vector<std::string>& mkfs, long mib, const std::string& options,
                         const std::string& point) {
    std::string full;
    if (auto why = find(mkfs[0], full); !why.empty()) return why;
    const std::string image = base_.file("image");
    write_file(image, "");
    if (truncate(image.c_str(), mib << 20) != 0) return "image: " + std::string(std::strerror(errno));
    std::vector<std::string> argv = mkfs;
    argv[0] = full;
    argv.push_back(image);
    if (auto why = run_tool(argv, base_.file("err")); !why.empty()) return why;
    mkdir(point.c_str(), 0755);
    return mount({"mount", "-o", options, image, point});
}

std::string Mount::mount(const std::vector<std::string>& argv) {
    std::vector<std::string> words = argv;
    if (auto why = find("mount", words[0]); !why.empty()) return why;
    if (auto why = run_tool(words, base_.file("err")); !why.empty()) return why;
    // The last word must be the mount point, as the destructor unmounts what stands here.
    mounts_.push_back(words.back());
    return "";
}

Mount::~Mount() {
    // Last mounted goes first. A busy mount is detached lazily, so it leaves the tree at once,
    // before base_ is destroyed after this body.
    for (auto at = mounts_.rbegin(); at != mounts_.rend(); ++at)
        if (umount2(at->c_str(), 0) != 0) umount2(at->c_str(), MNT_DETACH);
    for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) {
        // Newest first, so sshfs ends before the sshd it talks to. SIGTERM gets 10 s, then
        // SIGKILL; wait_for also reaps the child.
        kill(*daemon, SIGTERM);
        if (wait_for(*daemon, 10) < 0) {
            kill(*daemon, SIGKILL);
            wait_for(*daemon, 10);
        }
    }
}

// Only the exact value 1 counts; unset, empty or true leave such tests skipped.
bool places_required() {
    const char* v = std::getenv("WEMVA_REQUIRE_PLACES");
    return v && std::strcmp(v, "1") == 0;
}

}  // namespace testsupport

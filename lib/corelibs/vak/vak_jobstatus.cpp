/*
 * Reports a job's state to a collector over TCP, with a new connection for each message. The small
 * wrappers choose a status word and hand it to vak_send_msg, which reads its settings through
 * getch, sends one packet of fixed size and waits for a five-byte answer. Nothing is kept between
 * calls. A failure ends in vakerr, which does not return, except under the status "error", where
 * the caller gets 1 back.
 */
#include "vak_jobstatus.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "vak_par.h"
#include "vak_start.h"

namespace {

constexpr int kPacket = 1024;
// The packet less its five-byte end marker: 1024 - 5 = 1019.
constexpr std::size_t kTextMax = 1019;
constexpr std::size_t kField = 1024;
// Bounds the connect, the send and the receive separately, not their sum.
constexpr int kTimeoutSeconds = 3;

// Connects fd to addr within the time-out; true on success.
bool connect_timed(int fd, const sockaddr_in& addr) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd pfd{fd, POLLOUT, 0};
        do rc = poll(&pfd, 1, kTimeoutSeconds * 1000);
        while (rc < 0 && errno == EINTR);
        if (rc <= 0) return false;
        // A socket also turns writable when its connect failed; SO_ERROR tells the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    // Back to blocking mode, without which the send and receive time-outs below would have no
    // effect.
    if (fcntl(fd, F_SETFL, flags) < 0) return false;
    timeval tv{kTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
}

}  // namespace

int vak_send_msg(const char* status, const char* extra) {
    const bool error_mode = std::strcmp(status, "error") == 0;

    int par_job = 1;
    if (getch("vak.par_job", "d", &par_job, 1) == 0) par_job = 1;
    if (par_job == 0) return 0;

    char jobid[kField] = {};
    char mach_label[kField] = {};
    char master_ip[kField] = {};
    int master_port = 0;
    const int has_jobid = getch("vak.jobid", "s", jobid, kField - 1);
    const int has_label = getch("vak.mach_label", "s", mach_label, kField - 1);
    const int has_ip = getch("vak.master_ip", "s", master_ip, kField - 1);
    const int has_port = getch("vak.master_port", "d", &master_port, 1);
    // With none of the four set there is no collector to tell, which counts as success; a partial
    // set is an error.
    if (!has_jobid && !has_label && !has_ip && !has_port) return 0;
    if (!has_jobid || !has_label || !has_ip || !has_port) {
        if (error_mode) return 1;
        vakerr("when running in socket mode must provide jobid,mach_label,master_ip, and master_port "
               "%d %d %d %d",
               has_jobid, has_label, has_ip, has_port);
    }

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error_mode) return 1;
        vakerr("Failed to create socket \n");
    }

    // For example "record:17:node3:none".
    std::string text = std::string(status) + ":" + jobid + ":" + mach_label + ":" + extra;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(master_port));
    // The range is tested on the int because the cast above wraps: 65536 would become port 0.
    // inet_pton takes a dotted IPv4 address, not a host name.
    if (master_port < 0 || master_port > 65535 || inet_pton(AF_INET, master_ip, &addr.sin_addr) != 1 ||
        !connect_timed(fd, addr)) {
        close(fd);
        if (error_mode) return 1;
        vakerr("Failed to connect with server");
    }

    if (text.size() > kTextMax) {
        close(fd);
        if (error_mode) return 1;
        vakerr("to long of message ");
    }

    // Zeros fill what follows the marker: a text of 20 bytes puts it at bytes 20 to 24 and leaves
    // 999 zeros.
    char packet[kPacket] = {};
    std::memcpy(packet, text.data(), text.size());
    std::memcpy(packet + text.size(), "EnDiT", 5);
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would kill the program.
    ssize_t sent = send(fd, packet, kPacket, MSG_NOSIGNAL);
    if (sent != kPacket) {
        std::fprintf(stderr, "Mismatch in number of sent bytes %d !=%d \n",
                     static_cast<int>(sent < 0 ? 0 : sent), kPacket);
        close(fd);
        if (error_mode) return 1;
        vakerr("trouble sending message %s \n", text.c_str());
    }

    char answer[5];
    ssize_t got;
    // MSG_WAITALL gathers all five bytes even when they arrive in pieces; only their number is
    // checked, not their content.
    do got = recv(fd, answer, sizeof answer, MSG_WAITALL);
    while (got < 0 && errno == EINTR);
    if (got != 5) {
        std::fprintf(stderr, "Mismatch in number of received bytess %d!=5 ",
                     static_cast<int>(got < 0 ? 0 : got));
        close(fd);
        if (error_mode) return 1;
        vakerr("trouble received message %s", packet);
    }
    close(fd);
    return 0;
}

int vak_begin_prog() {
    int flag = 0;
    if (getch("vak.begin_par", "d", &flag, 1) && flag == 1) return vak_send_msg("record", "none");
    return 0;
}

int vak_end_prog() {
    int flag = 0;
    if (getch("vak.end_par", "d", &flag, 1) && flag == 1) return vak_send_msg("finish", "none");
    return 0;
}

int vak_err_prog() { return vak_send_msg("error", "none"); }

int vak_exit_prog() { return vak_send_msg("exit", "none"); }

int vak_progress_prog(const char* string) { return vak_send_msg("progress", string ? string : ""); }

// Prints the line to stderr whatever isend is; only isend == 1 also sends it.
int vak_prog_stat(const char* msg, int i, int n, int isend) {
    char text[1200];
    std::snprintf(text, sizeof text, "%s finished=%d of %d", msg ? msg : "", i, n);
    std::fprintf(stderr, "%s\n", text);
    if (isend == 1) return vak_progress_prog(text);
    return 0;
}

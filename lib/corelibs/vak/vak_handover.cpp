/*
 * Carries histories over pipes and sockets between processes of one machine. syncout ends a
 * written history; on a pipe it adds a line naming a fresh loopback port and waits there, while
 * syncin on the reading side cuts that line off and connects to the port. The two then exchange
 * GOTIT and ACK, and both keep the connection in sockfd. open_insok and open_outsok instead turn a
 * socket named by the history name into the history stream itself. All of them rest on opensock1,
 * opensock2 and socklisten, whose waits are bounded by deadlines, attempt counts or socket
 * time-outs.
 */
#include "vak_handover.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "guarded_exit.h"
#include "vak_datapath.h"
#include "vak_history.h"
#include "vak_par.h"
#include "vak_start.h"
#include "vak_stream.h"

namespace {

constexpr char kGotit[] = "GOTIT";  // sent with its NUL: 6 bytes
constexpr char kAck[] = "ACK";      // sent with its NUL: 4 bytes
constexpr int kDefaultTimeout = 5;
constexpr int kListenSeconds = 30;  // wait of a socket history for its peer
constexpr int kConnectTries = 30;
constexpr int kConnectSeconds = 5;  // one connection attempt
// How many positions syncin tries, going back from the blank before the process number, to find
// the word PIPE.
constexpr std::size_t kSearchBack = 300;

// Ends the process from a socket operation with its own status.
[[noreturn]] void socket_exit(int status, const std::string& text) {
    core::guarded_exit(status, [&] { std::fputs(text.c_str(), stderr); });
}

// The text is built before socket_exit is entered, so errno is read before the exit work can
// change it.
[[noreturn]] void socket_syserr_exit(const char* prefix) {
    const std::string text = std::string(prefix) + ": " + std::strerror(errno) + "\n";
    socket_exit(1, text);
}

bool digits_only(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The limit of five digits comes before the conversion, so strtol gets at most 99999 and cannot
// overflow. Port 0 passes only with zero_ok, for a listener that lets the system choose.
bool valid_port(const std::string& s, bool zero_ok) {
    if (!digits_only(s) || s.size() > 5) return false;
    const long v = std::strtol(s.c_str(), nullptr, 10);
    return v <= 65535 && (zero_ok || v > 0);
}

bool host_name(std::string& out) {
    // The zero fill and the size less one keep the name terminated even if gethostname cuts it
    // short without a NUL.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return false;
    out = buf;
    return true;
}

// Seconds to wait for the peer (its connection, its answer): timeout, or the
// default when it is not above 0, so that no wait is without a limit.
int answer_seconds() {
    int t = kDefaultTimeout;
    getch("timeout", "d", &t, 1);
    return t > 0 ? t : kDefaultTimeout;
}

// With these limits a blocked read or send fails with EAGAIN after the given seconds; read_exact
// then returns false instead of hanging.
void set_io_timeouts(int fd, int seconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads exactly n bytes; false on an error, a time-out or the end.
bool read_exact(int fd, char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::read(fd, buf + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool fill_unix_address(sockaddr_un& addr, const std::string& path) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the copy below has room for its NUL.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Connects fd, waiting at most kConnectSeconds.
bool connect_timed(int fd, const sockaddr* addr, socklen_t len) {
    const int flags = fcntl(fd, F_GETFL);
    // A blocking connect would wait as long as the system likes. Non-blocking, it returns at once
    // and poll does the bounded waiting.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = connect(fd, addr, len);
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR || errno == EAGAIN)) {
        pollfd p{fd, POLLOUT, 0};
        do {
            rc = poll(&p, 1, kConnectSeconds * 1000);
        } while (rc < 0 && errno == EINTR);
        // Here 0 means the time ran out. The descriptor is left non-blocking on failure, so a
        // caller has to close it, as opensock2 does.
        if (rc <= 0) return false;
        // POLLOUT also comes when the connection failed; only SO_ERROR tells the two apart.
        int err = 0;
        socklen_t elen = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
            errno = err;
            return false;
        }
        rc = 0;
    }
    // Later reads and writes expect a blocking descriptor, so the old flags return once connected.
    fcntl(fd, F_SETFL, flags);
    return rc == 0;
}

// The parts of a socket history name.
struct SocketName {
    bool listen = false;  // no host: wait for one connection
    bool unix_socket = false;  // UNIX-domain socket at the path
    std::string host;
    std::string port;     // decimal port, or the path
};

// Splits a name at its first run of ':'; false when it names no usable port
// or path.
bool parse_socket_name(const std::string& name, SocketName& out) {
    // Examples: ":5000" listens on TCP port 5000, "::/tmp/s" listens on the UNIX-domain path
    // /tmp/s, "localhost:5000" connects by TCP and "unix:/tmp/s" connects to the path.
    const std::size_t c = name.find(':');
    if (c == std::string::npos) return false;
    std::size_t rest = c;
    while (rest < name.size() && name[rest] == ':') ++rest;
    out = SocketName{};
    out.host = name.substr(0, c);
    out.port = name.substr(rest);
    out.listen = out.host.empty();
    // Without a host, the length of the colon run decides: one colon is a TCP port, two or more a
    // path.
    out.unix_socket = out.listen ? rest - c >= 2 : out.host == "unix";
    if (out.unix_socket) {
        // The address is filled only to test that the path is neither empty nor too long.
        sockaddr_un a;
        return fill_unix_address(a, out.port);
    }
    // Port 0 is good for a listener only; nobody can connect to it.
    return valid_port(out.port, out.listen);
}

// True when host names this machine (no name service is asked).
bool is_local_host(const std::string& host) {
    if (host.empty()) return false;
    if (host == "localhost") return true;
    std::string me;
    if (host_name(me)) {
        if (host == me) return true;
        // The short form counts too: on a machine called "box.example" the host "box" matches.
        const std::size_t dot = me.find('.');
        if (dot != std::string::npos && host == me.substr(0, dot)) return true;
    }
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
    return false;
}

// Written by the signal handler and read by the loop in wait_ready, hence volatile and of the type
// a handler may set.
volatile sig_atomic_t alarm_caught = 0;

void catchem(int) { alarm_caught = 1; }

std::int64_t now_ms() {
    timespec t{};
    // The monotonic clock keeps deadlines right when the time of day is changed.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Reads exactly n bytes, all within seconds; false on an error, the end or
// the time running out.
bool read_within(int fd, char* buf, std::size_t n, int seconds) {
    // One deadline covers all n bytes, so a peer that sends a byte now and then cannot stretch the
    // wait, as it could with a time-out per read.
    const std::int64_t end = now_ms() + static_cast<std::int64_t>(seconds) * 1000;
    std::size_t done = 0;
    while (done < n) {
        const std::int64_t left = end - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        const ssize_t got = ::read(fd, buf + done, n - done);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Waits until sock has a connection ready, at most seconds; false when the
// time ran out or the alarm signal came. The alarm's action before the wait
// (the keeping of outputs, keep_6_outputs.h, puts them back on it) is its action
// again after.
bool wait_ready(int sock, int seconds) {
    struct sigaction act{}, old{};
    act.sa_handler = catchem;
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;  // no restart: the signal ends the wait
    // The handler goes in before the signal mask is opened below, so an alarm already pending
    // meets catchem and not the previous action.
    sigaction(SIGALRM, &act, &old);
    sigset_t none, saved;
    sigemptyset(&none);
    // A caller may have SIGALRM blocked; with an empty mask it can interrupt the poll. The
    // caller's mask is put back before its action.
    sigprocmask(SIG_SETMASK, &none, &saved);
    alarm_caught = 0;
    const std::int64_t end = now_ms() + static_cast<std::int64_t>(seconds) * 1000;
    bool ready = false;
    for (;;) {
        const std::int64_t left = end - now_ms();
        if (left <= 0 || alarm_caught) break;
        // The wait is capped to fit the int of poll. When a capped poll ends with nothing ready,
        // the loop goes round again until the deadline.
        pollfd p{sock, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (rc > 0) {
            // An alarm wins over a connection that became ready at the same moment.
            ready = !alarm_caught;
            break;
        }
        if (rc < 0 && errno != EINTR) break;
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    return ready;
}

// A closed history (null headfile) and a failed write end the same way, in a fatal error naming
// the tag; who names the calling operation.
void write_history_text(streaminf* info, const std::string& text, const char* who) {
    if (!info->headfile || !vakstr_put(info->headfile, text.data(), text.size())) {
        vak_syserr(who);
        vakerr("vakstrput() I/O error on output header for tag %s\n", info->tagname.c_str());
    }
}

// The connection of a socket history: listen for the peer or connect to it
// (tries attempts).
int socket_connection(const SocketName& sn, int tries) {
    if (sn.listen) {
        // A copy, because opensock1 writes the chosen port back into its argument.
        std::string port = sn.port;
        const int lsock = opensock1(port, sn.unix_socket ? 1 : 0);
        const int conn = socklisten(lsock, kListenSeconds);
        ::close(lsock);
        // Closing a UNIX-domain listener leaves its path in the file system, and a later bind to
        // it would fail. The accepted connection does not need the path.
        if (sn.unix_socket) ::unlink(sn.port.c_str());
        return conn;
    }
    for (int i = 0; i < tries; ++i) {
        const int conn = opensock2(sn.host.c_str(), sn.port.c_str());
        if (conn >= 0) return conn;
        // A second between attempts gives the peer time to start listening; there is no sleep
        // after the last one, so 30 attempts sleep 29 times. Only a result of -1 is retried: for
        // an unknown or foreign host opensock2 ends the process.
        if (i + 1 < tries) sleep(1);
    }
    return -1;
}

// A name read from a history gets one attempt: nothing is waited for on its
// behalf.
int connection_tries(const streaminf* info) { return info->name_trusted ? kConnectTries : 1; }

SocketName checked_name(const streaminf* info) {
    SocketName sn;
    if (!parse_socket_name(info->headername, sn))
        vakerr("socket name \"%s\" for tag \"%s\" needs a port number (1 to 65535) or a path\n",
               info->headername.c_str(), info->tagname.c_str());
    return sn;
}

}  // namespace


// ---- socket operations -----------------------------------------------------

bool is_handover_address(const std::string& name) {
    const std::size_t c = name.find(':');
    // Exactly one ':' with a host before it; this shuts out the listening forms that
    // parse_socket_name accepts.
    if (c == std::string::npos || c == 0 || name.find(':', c + 1) != std::string::npos)
        return false;
    const std::string host = name.substr(0, c), port = name.substr(c + 1);
    // valid_port goes first, as it refuses an empty port and so makes port[0] valid. A port such
    // as "080" is refused for its leading zero.
    if (!valid_port(port, false) || port[0] == '0' || host == "unix") return false;
    for (char ch : host)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '.' || ch == '-'))
            return false;
    // Narrower than is_local_host: neither the short form of the host name nor "localhost" is
    // accepted, unless that is the machine's full name.
    std::string me;
    if (host_name(me) && host == me) return true;
    in_addr a{};
    return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Text is appended to what the caller passes, which must not already exceed cap, or the room
// computed below would wrap around.
int read_socket_history(int fd, std::string& text, bool& at_eot, std::size_t cap) {
    at_eot = false;
    // The deadline is set once for the whole history, not for each piece.
    const std::int64_t end = now_ms() + static_cast<std::int64_t>(answer_seconds()) * 1000;
    char buf[4096];
    for (;;) {
        const std::int64_t left = end - now_ms();
        if (left <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (rc == 0) return -1;
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -2;
        }
        // Look first, then take no more than the history: the data that
        // follow its character 4 are the next reader's.
        const std::size_t room = std::min(sizeof buf, cap - text.size() + 1);
        const ssize_t seen = recv(fd, buf, room, MSG_PEEK | MSG_DONTWAIT);
        if (seen < 0) {
            // poll may report data that recv then does not find; going back to it keeps the
            // deadline in force.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return -2;
        }
        // The peer closed without a character 4; at_eot stays false so that the caller can tell.
        if (seen == 0) return 0;
        const char* eot = static_cast<const char*>(std::memchr(buf, 4, static_cast<std::size_t>(seen)));
        // The character 4 is taken but not stored: of "ab", 4, "cd" the take is 3, "ab" is
        // appended and "cd" stays in the socket.
        const std::size_t take = eot ? static_cast<std::size_t>(eot - buf) + 1 : static_cast<std::size_t>(seen);
        // These bytes were just seen in the socket's buffer, so this read does not have to wait
        // for the peer.
        if (!read_exact(fd, buf, take)) return -2;
        text.append(buf, eot ? take - 1 : take);
        if (text.size() > cap) return 1;
        if (eot) {
            at_eot = true;
            return 0;
        }
    }
}

int opensock1(std::string& port, int unix_flag) {
    const int domain = unix_flag ? AF_UNIX : AF_INET;
    const int sock = socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) socket_syserr_exit("opening stream socket ");
    linger lg{};
    // With linger off, close returns at once and the system goes on sending what is queued.
    lg.l_onoff = 0;
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (unix_flag) {
        sockaddr_un addr;
        if (!fill_unix_address(addr, port)) {
            errno = ENAMETOOLONG;
            socket_syserr_exit("binding stream socket ");
        }
        if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            socket_syserr_exit("binding stream socket ");
    } else {
        const int one = 1;
        // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Bound to loopback only, so other machines cannot connect.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!valid_port(port, true)) {
            errno = EINVAL;
            socket_syserr_exit("binding stream socket ");
        }
        addr.sin_port = htons(static_cast<std::uint16_t>(std::strtol(port.c_str(), nullptr, 10)));
        if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            socket_syserr_exit("binding stream socket ");
        // For port "0" the system picks the number at bind. It is read back, so a caller can pass
        // on the real one, say "40213".
        socklen_t len = sizeof addr;
        if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            socket_syserr_exit("getting socket name");
        port = std::to_string(ntohs(addr.sin_port));
    }
    if (listen(sock, 5) != 0) socket_syserr_exit("binding stream socket ");
    return sock;
}

int opensock2(const char* host, const char* port) {
    const std::string h = host ? host : "";
    const std::string p = port ? port : "";
    // The word "unix" is taken as the marker for a path before any host lookup.
    if (h == "unix") {
        sockaddr_un addr;
        const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sock < 0) socket_syserr_exit("opening stream socket ");
        if (!fill_unix_address(addr, p) ||
            !connect_timed(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
            ::close(sock);
            std::fprintf(stderr, " server not responding on %s \n", h.c_str());
            return -1;
        }
        return sock;
    }
    if (!is_local_host(h)) {
        addrinfo hints{}, *res = nullptr;
        // Asking for IPv4 only is what makes the cast to sockaddr_in in the loop below valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (h.empty() || getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0 || !res) {
            if (res) freeaddrinfo(res);
            socket_exit(2, h + ": unknown host\n ");
        }
        bool all_loopback = true;
        for (addrinfo* a = res; a; a = a->ai_next) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            // One address outside 127 is enough to refuse the name, whatever the others are.
            if ((ntohl(sin->sin_addr.s_addr) >> 24) != 127) all_loopback = false;
        }
        freeaddrinfo(res);
        // Listeners of this library are on the loopback address only.
        if (!all_loopback)
            socket_exit(2, h + ": not this machine; sockets connect only to the local host\n");
    }
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) socket_syserr_exit("opening stream socket ");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The name only had to prove local; the connection goes to the loopback address in any case,
    // because opensock1 listens there.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::strtol(p.c_str(), nullptr, 10)));
    // The port is checked before connecting, and a bad one gives the same -1 as a refused
    // connection.
    if (!valid_port(p, false) ||
        !connect_timed(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
        ::close(sock);
        std::fprintf(stderr, " server not responding on %s \n", h.c_str());
        return -1;
    }
    return sock;
}

int socklisten(int sock, int seconds) {
    // With seconds at 0 or below there is no wait here, and the accept below blocks until a peer
    // comes.
    if (seconds > 0 && !wait_ready(sock, seconds)) return -1;
    // A peer that went away between the wait and the accept must not block.
    const int flags = fcntl(sock, F_GETFL);
    if (seconds > 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    int conn;
    do {
        conn = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    } while (conn < 0 && errno == EINTR);
    // The fcntl that restores the flags may change errno, so the result of the accept is kept.
    const int accept_errno = errno;
    if (seconds > 0) fcntl(sock, F_SETFL, flags);
    if (conn < 0) {
        errno = accept_errno;
        // EAGAIN means the waiting peer has gone again; that counts as no connection and is not
        // reported.
        if (errno != EAGAIN && errno != EWOULDBLOCK) vak_syserr("accept");
        return -1;
    }
    return conn;
}

// The NUL is sent too and counted in the result: "ACK" gives 4.
int strput(int fd, const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    std::size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a vanished peer into an error return where SIGPIPE would end the
        // process. Descriptors that are no sockets fall back to a plain write.
        ssize_t w = send(fd, text + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = ::write(fd, text + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        done += static_cast<std::size_t>(w);
    }
    return static_cast<int>(n);
}

int strget(int fd, char* buf, int capacity, const char* label) {
    int n = 0;
    for (;;) {
        // capacity includes the NUL, so "GOTIT" needs 6. The test comes before the read, so buf is
        // never overrun.
        if (n >= capacity) socket_exit(1, std::string(label ? label : "") + " too long\n");
        char c;
        // Single bytes, because a larger read could swallow data that follow the NUL.
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) socket_exit(1, std::string());
        buf[n++] = c;
        if (c == '\0') return n;
    }
}

// ---- pipe hand-over --------------------------------------------------------

int syncout(streaminf* info) {
    VAK_REQUIRE(info);
    int stream = 0;
    getch("isoutstream", "1", &stream, 1);
    // The end characters suffice unless the output is a pipe and isoutstream is 0; only then is
    // there a handshake.
    if (!info->isapipe || stream) {
        write_history_text(info, std::string(kHistoryEnd, 4), "syncout()");
        return 0;
    }
    const int seconds = answer_seconds();
    std::string port = "0";
    // The socket must listen before the line with its port is written, or a quick reader would be
    // refused.
    const int lsock = opensock1(port, 0);
    std::string host;
    if (!host_name(host)) vakerr("syncout(): getting hostname\n");
    char pid[16];
    // Always nine digits with leading zeros, as 4711 gives "000004711"; syncin finds the line by
    // this fixed width.
    std::snprintf(pid, sizeof pid, "%09d", static_cast<int>(getpid()));
    write_history_text(info, "PIPE " + host + " " + port + " " + pid + '\x04', "syncout()");
    const int conn = socklisten(lsock, seconds);
    ::close(lsock);
    if (conn < 0) return -1;
    // The connection stays open after the handshake and belongs to the record.
    info->sockfd = conn;
    set_io_timeouts(conn, answer_seconds());
    char got[sizeof kGotit];
    if (!read_within(conn, got, sizeof got, answer_seconds()) ||
        std::memcmp(got, kGotit, sizeof got) != 0)
        vakerr("syncout(): pipe synch failed!\n");
    if (strput(conn, kAck) < 0) vakerr("syncout(): pipe synch failed!\n");
    return 0;
}

int syncin(streaminf* info) {
    VAK_REQUIRE(info && info->headerbuf);
    std::string& t = *info->headerbuf;
    // hdrlen is the valid length; anything the buffer holds beyond it is dropped, and cut keeps
    // the two in step from here on.
    if (static_cast<std::size_t>(info->hdrlen) < t.size()) t.resize(static_cast<std::size_t>(info->hdrlen));
    const std::size_t n = t.size();
    auto cut = [&](std::size_t at) {
        t.resize(at);
        info->hdrlen = static_cast<int>(at);
    };
    if (n >= 2 && t[n - 1] == '\f' && t[n - 2] == '\f') {
        cut(n - 2);
        return 0;
    }
    // A hand-over line ends in a blank and nine digits. The length test comes first, since n - 10
    // would wrap around for a shorter text.
    if (n < 10 || t[n - 10] != ' ' || !digits_only(t.substr(n - 9))) return 0;
    const std::size_t first_digit = n - 9;
    const std::size_t blank = n - 10;
    const std::size_t look = std::min(kSearchBack, first_digit);
    std::size_t p = std::string::npos;
    // Searches backwards, so the last PIPE before the number is taken and an earlier one in the
    // history text is left alone. The limit by first_digit stops the search at position 0.
    for (std::size_t k = 0; k < look; ++k) {
        const std::size_t at = blank - k;
        if (t.compare(at, 4, "PIPE") == 0) {
            p = at;
            break;
        }
    }
    if (p == std::string::npos) {
        // No hand-over line names a writer: nothing is signalled.
        cut(first_digit);
        return 0;
    }
    // Well-formed: "PIPE host port " and the 9 digits, nothing else.
    const std::string line = t.substr(p, blank - p);  // "PIPE host port"
    // The line is removed before it is checked, so even a malformed one does not stay in the
    // history text; the checks below decide only whether to connect.
    cut(p);
    // For "PIPE box 40213" the second blank is at 8, giving host "box" and port "40213". A further
    // word would end up in port and fail its digits test.
    if (line.size() < 5 || line[4] != ' ') return 0;
    const std::size_t sp = line.find(' ', 5);
    if (sp == std::string::npos || sp == 5) return 0;
    const std::string host = line.substr(5, sp - 5);
    const std::string port = line.substr(sp + 1);
    for (char c : host)
        if (c <= ' ' || c == 0x7f) return 0;
    if (!valid_port(port, false) || !is_local_host(host)) return 0;
    // A history kept in a regular file has no writer waiting for it.
    if (info->headfile && fdordinary(fileno(info->headfile))) return 0;
    const int conn = opensock2(host.c_str(), port.c_str());
    // No writer is listening any more, so the history is used without a handshake.
    if (conn < 0) return 0;
    info->sockfd = conn;
    set_io_timeouts(conn, answer_seconds());
    char got[sizeof kAck];
    // The order mirrors syncout, which reads GOTIT before it sends ACK; if both sides read first,
    // both would run into their time-out.
    if (strput(conn, kGotit) < 0 || !read_within(conn, got, sizeof got, answer_seconds()) ||
        std::memcmp(got, kAck, sizeof got) != 0)
        vakerr("syncin() sync err\n");
    return 0;
}

// ---- socket histories ------------------------------------------------------

void open_insok(streaminf* info) {
    VAK_REQUIRE(info);
    const SocketName sn = checked_name(info);
    const int conn = socket_connection(sn, connection_tries(info));
    if (conn < 0)
        vakerr("open_insok(): connect to socket \"%s\" failed for tag \"%s\"\n",
               info->headername.c_str(), info->tagname.c_str());
    // A peer that sends nothing must not hold the reader for ever.
    set_io_timeouts(conn, answer_seconds());
    // From here the stream owns the descriptor, and closing headfile closes the connection.
    std::FILE* f = fdopen(conn, "r");
    if (!f) {
        vak_syserr("vakstrhead:open_insok() ");
        vakerr("error in opening input socket \"%s\" for tag \"%s\" \n", info->headername.c_str(),
               info->tagname.c_str());
    }
    info->headfile = f;
}

void open_outsok(streaminf* info) {
    VAK_REQUIRE(info);
    const SocketName sn = checked_name(info);
    const int conn = socket_connection(sn, connection_tries(info));
    if (conn < 0)
        vakerr("open_outsok(): open socket \"%s\" failed for tag \"%s\"\n",
               info->headername.c_str(), info->tagname.c_str());
    std::FILE* f = fdopen(conn, "w");
    if (!f) {
        vak_syserr("vakstrhead:open_outsok() ");
        vakerr("error in opening output socket \"%s\" for tag \"%s\" \n",
               info->headername.c_str(), info->tagname.c_str());
    }
    info->headfile = f;
    // Marks the output as a pipe, so that syncout ends this history with a hand-over line unless
    // isoutstream is set.
    info->isapipe = 1;
}

void vakstr_socket_head(streaminf* info) {
    VAK_REQUIRE(info && info->entrytype == STREAMSOCKOUT);
    info->format_num = 0;
    // The length is set first because new_queue is sized by it.
    info->hqlen = new_history_queue_size;
    info->hetch_queue = new_queue(info->hqlen);
    std::string port = "0";
    // The socket is left listening; no peer is accepted here. The port chosen by the system goes
    // into headername.
    info->sockfd = opensock1(port, 0);
    std::string host;
    if (!host_name(host)) vakerr("vakstr_socket_head(): getting hostname\n");
    info->headername = host + ":" + port + "\n";
    open_socketstream(info);
}

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "stream_fixture.h"
#include "vak_handover.h"
#include "vak_hetch.h"
#include "vak_history.h"
#include "vak_rawio.h"
#include "vak_stream.h"
#include "vak_surface.h"

using streamtest::run_lib;
using testsupport::ChildOptions;
using testsupport::read_file;
using testsupport::run_program;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

const std::string kDriver = std::string(WEMVA_TEST_BIN_DIR) + "/handover_driver";
const std::string kWriter = "HANDOVER_MODE=write " + kDriver;
const std::string kReader = "HANDOVER_MODE=read " + kDriver;
const std::string kData("\x3f\x80\x00\x00\x40\x00\x00\x00\xbf\x00\x00\x00", 12);
const std::string kRead = "n1=3 got=12 1 2 -0.5";

testsupport::ChildResult shell(const TempDir& d, const std::string& cmd, int seconds = 90) {
    ChildOptions o;
    o.cwd = d.path();
    o.env["DATAPATH"] = d.path() + "/";
    o.timeout_seconds = seconds;
    return run_program("/bin/sh", {"sh", "-c", cmd}, o);
}

std::string host() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

int connect_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// The port of the first listening socket of this process, 0 when none.
int own_listening_port() {
    for (int fd = 3; fd < 256; ++fd) {
        int on = 0;
        socklen_t len = sizeof on;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0 || !on) continue;
        sockaddr_in a{};
        len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET)
            return ntohs(a.sin_port);
    }
    return 0;
}

// The text without the lines of connection attempts made before the peer
// listened.
std::string without_retries(std::string err, const std::string& host) {
    const std::string retry = " server not responding on " + host + " \n";
    for (auto p = err.find(retry); p != std::string::npos; p = err.find(retry)) err.erase(p, retry.size());
    return err;
}

// "PIPE host port pid" and the character 4 right after the data_format entry.
void expect_handover_line(const std::string& h, const std::string& after) {
    const std::string fmt = "\t\tdata_format=\"xdr_float\"\n";
    const auto p = h.find(fmt + "PIPE ");
    ASSERT_NE(p, std::string::npos) << h;
    const auto start = p + fmt.size();
    const auto eot = h.find('\x04', start);
    ASSERT_NE(eot, std::string::npos);
    const std::regex line("PIPE " + host() + " [1-9][0-9]{0,4} [0-9]{9}");
    EXPECT_TRUE(std::regex_match(h.substr(start, eot - start), line)) << h.substr(start, eot - start);
    EXPECT_EQ(h.substr(eot + 1), after);
}

}  // namespace

// Two programs chained through a pipe: the reader takes the history up to the
// hand-over line, both ends shake hands, then the data follow.
TEST(Handover, PipeChainShakesHands) {
    TempDir d;
    auto r = shell(d, kWriter + " | " + kReader);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kRead + " handed=1 len=1 tail=[data_format=\"xdr_float\"\n]\n");
    EXPECT_EQ(r.err, "writer handed=1\n");
}

// How a writer ends its history on a pipe, and what a later reader of the
// saved text makes of it: no reader of this library on the pipe means no
// handshake; the writer goes on once its time-out has passed.
TEST(Handover, HistoryEndsOnPipe) {
    TempDir d;
    auto w = shell(d, kWriter + " timeout=1 | cat > h");
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.err, "writer handed=0\n");
    expect_handover_line(read_file(d.file("h")), kData);
    // Read back from the file (by name and on standard input): the text is cut
    // at the "P", nothing is contacted.
    for (const std::string& cmd : {kReader + " tag=crec crec=h", kReader + " < h"}) {
        auto r = shell(d, cmd);
        ASSERT_EQ(r.status, 0) << cmd << r.err;
        EXPECT_EQ(r.out, kRead + " handed=0 len=1 tail=[data_format=\"xdr_float\"\n]\n") << cmd;
        EXPECT_EQ(r.err, "") << cmd;
    }
    // A time-out not above 0 still bounds the wait (the default, 5 seconds).
    auto z = shell(d, "HANDOVER_MODE=write timeout 30 " + kDriver + " timeout=0 | cat > h0", 40);
    ASSERT_EQ(z.status, 0) << z.err;
    EXPECT_EQ(z.err, "writer handed=0\n");
    expect_handover_line(read_file(d.file("h0")), kData);
    // isoutstream=y: the end characters instead of the hand-over line.
    auto s = shell(d, kWriter + " isoutstream=y | cat > h2");
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err, "writer handed=0\n");
    const std::string h2 = read_file(d.file("h2"));
    const std::string end = "\t\tdata_format=\"xdr_float\"\n\n\f\f\x04" + kData;
    ASSERT_GE(h2.size(), end.size());
    EXPECT_EQ(h2.substr(h2.size() - end.size()), end);
}

// syncin on history texts that end at a character 4.
TEST(Handover, HistoryTextEnds) {
    struct Case {
        std::string text, kept;
    };
    const std::string far(300, 'x');
    const std::vector<Case> cases = {
        {"\t\tn1=1\n\f\f", "\t\tn1=1\n"},
        {"\t\tn1=1\n", "\t\tn1=1\n"},
        {"a 12345678", "a 12345678"},              // shorter than 10
        {"ab 12345678x", "ab 12345678x"},           // not digits
        {"ab-123456789", "ab-123456789"},           // no blank before them
        {"\t\tn1=1\n 000004711", "\t\tn1=1\n "},    // no hand-over line: cut before the digits
        {"PIPE h 1 " + far + " 000004711", "PIPE h 1 " + far + " "},  // too far back
        {"\t\tn1=1\nPIPE h 40000 000004711", "\t\tn1=1\n"},
        {"\t\tn1=1\nPIPE 192.0.2.1 40000 000004711", "\t\tn1=1\n"},
        {"\t\tn1=1\nPIPE h abc 000004711", "\t\tn1=1\n"},
        {"\t\tn1=1\nPIPE  40000 000004711", "\t\tn1=1\n"},
        {"PIPE h 40000 000004711", ""},  // "P" at the very start
        // The "P" 299 places before the blank is found, 300 places is too far.
        {"\t\tn1=1\nPIPE h 1" + std::string(291, 'x') + " 000004711", "\t\tn1=1\n"},
        {"\t\tn1=1\nPIPE h 1" + std::string(292, 'x') + " 000004711",
         "\t\tn1=1\nPIPE h 1" + std::string(292, 'x') + " "},
    };
    for (const Case& c : cases) {
        TempDir d;
        auto r = run_lib(d.path(), {}, [&] {
            streaminf info;
            info.headerbuf = c.text;
            info.hdrlen = static_cast<int>(c.text.size());
            syncin(&info);
            std::printf("[%s]%d %d", info.headerbuf->c_str(), info.hdrlen, info.sockfd);
            return 0;
        });
        ASSERT_EQ(r.status, 0) << c.text << r.err;
        EXPECT_EQ(r.out, "[" + c.kept + "]" + std::to_string(c.kept.size()) + " 0") << c.text;
        EXPECT_EQ(r.err, "") << c.text;
    }
}

// A history through a TCP socket on the loopback address: the reader listens,
// the writer connects; the data follow after a hand-over on the same socket.
TEST(Handover, SocketHistoryOnLoopback) {
    TempDir d;
    const std::string port = std::to_string(free_port());
    auto r = shell(d, kReader + " tag=crec crec=:" + port + " & " + kWriter +
                          " tag=dvel dvel=127.0.0.1:" + port + "; wait");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kRead + " handed=1 len=1 tail=[data_format=\"xdr_float\"\n]\n");
    EXPECT_EQ(without_retries(r.err, "127.0.0.1"), "writer handed=1\n");
}

// The other way round on a UNIX-domain socket: the writer listens, the reader
// connects (and retries until the writer is there). The socket's name must
// fit a unix socket address: a short directory, whatever TMPDIR is.
TEST(Handover, SocketHistoryOnUnixSocket) {
    TempDir d(testsupport::kShortPath);
    auto r = shell(d, kWriter + " tag=dvel dvel=::" + d.file("s") + " & " + kReader +
                          " tag=crec crec=unix:" + d.file("s") + "; wait");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kRead + " handed=1 len=1 tail=[data_format=\"xdr_float\"\n]\n");
    EXPECT_EQ(without_retries(r.err, "unix"), "writer handed=1\n");
}

// ":0" listens on a port the system chooses.
TEST(Handover, InputListensOnSystemPort) {
    TempDir d;
    auto r = run_lib(d.path(), {"crec=:0"}, [] {
        std::thread peer([] {
            int port = 0;
            for (int i = 0; i < 200 && port == 0; ++i) {
                port = own_listening_port();
                if (port == 0) usleep(50000);
            }
            const int s = connect_loopback(port);
            const char text[] = "\t\tn1=7\n";
            if (s >= 0 && write(s, text, sizeof text - 1) > 0) close(s);
        });
        int n1 = 0;
        auxpar("n1", "i", &n1, "crec", 1);
        peer.join();
        std::printf("n1=%d", n1);
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "n1=7");
}

// A reader that answers something other than "GOTIT" stops the writer; a
// writer that answers something other than "ACK" stops the reader.
TEST(Handover, BrokenHandshakesAreFatal) {
    TempDir d;
    auto w = run_lib(d.path(), {"dvel=|cat >/dev/null"}, [] {
        int p[2];
        if (pipe(p) != 0) return 9;
        streaminf* info = tag_info("dvel", TAG_OUT);
        info->headfile = fdopen(p[1], "w");
        std::thread reader([fd = p[0]] {
            std::string text;
            char c;
            while (read(fd, &c, 1) == 1 && c != '\x04') text += c;
            std::smatch m;
            if (!std::regex_search(text, m, std::regex("PIPE \\S+ ([0-9]+) [0-9]{9}$"))) return;
            const int s = connect_loopback(std::stoi(m[1]));
            const char bad[] = "HELLO";
            if (s >= 0) (void)!write(s, bad, sizeof bad);
            pause();
        });
        reader.detach();
        vakstr_ready_out(info);
        return 0;
    });
    EXPECT_EQ(w.status, 23);
    EXPECT_EQ(w.err, "./prog: syncout(): pipe synch failed!\n");

    int lsock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lsock, 1), 0);
    socklen_t len = sizeof a;
    getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread writer([lsock] {
        pollfd pf{lsock, POLLIN, 0};
        if (poll(&pf, 1, 20000) != 1) return;
        const int c = accept(lsock, nullptr, nullptr);
        char got[6];
        if (c >= 0 && read(c, got, sizeof got) == 6) (void)!write(c, "NAK", 4);
        if (c >= 0) close(c);
    });
    write_file(d.file("h"), "\t\tin=\"stdin\"\nPIPE localhost " + std::to_string(ntohs(a.sin_port)) +
                                " 000004711\x04");
    auto r = run_lib(d.path(), {"crec=cat h |"}, [] { auxin("crec"); return 0; });
    writer.join();
    close(lsock);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "./prog: syncin() sync err\n");
}

// The handshake byte for byte against a peer of its own: the writer's
// hand-over line names its process, takes "GOTIT" with its NUL and answers
// "ACK" with its NUL; the reader sends "GOTIT" with its NUL, and a reader whose
// writer has gone says so and goes on with the history it read.
TEST(Handover, HandshakeBytes) {
    TempDir d;
    auto w = run_lib(d.path(), {"dvel=|cat >/dev/null"}, [] {
        int p[2];
        if (pipe(p) != 0) return 9;
        streaminf* info = tag_info("dvel", TAG_OUT);
        info->headfile = fdopen(p[1], "w");
        std::string pid, reply;
        std::thread reader([&, fd = p[0]] {
            std::string text;
            char c;
            while (read(fd, &c, 1) == 1 && c != '\x04') text += c;
            std::smatch m;
            if (!std::regex_search(text, m, std::regex("PIPE \\S+ ([0-9]+) ([0-9]{9})$"))) return;
            pid = m[2];
            const int s = connect_loopback(std::stoi(m[1]));
            if (s < 0 || write(s, "GOTIT", 6) != 6) return;
            char got[16];
            std::size_t n = 0;
            pollfd pf{s, POLLIN, 0};
            for (ssize_t r; n < 4 && poll(&pf, 1, 5000) == 1 && (r = read(s, got + n, sizeof got - n)) > 0;)
                n += static_cast<std::size_t>(r);
            reply.assign(got, n);
            close(s);
        });
        vakstr_ready_out(info);
        reader.join();
        std::printf("handed=%d pid=%d reply=%d", info->sockfd > 0 ? 1 : 0,
                    !pid.empty() && std::stoi(pid) == getpid() ? 1 : 0,
                    reply == std::string("ACK", 4) ? 1 : 0);
        return 0;
    });
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(w.out, "handed=1 pid=1 reply=1");
    EXPECT_EQ(w.err, "");

    for (const bool writer_there : {true, false}) {
        int lsock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(lsock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(lsock, reinterpret_cast<sockaddr*>(&a), &len);
        if (writer_there) {
            ASSERT_EQ(listen(lsock, 1), 0);
        } else {
            close(lsock);
        }
        std::string got;
        std::thread writer([&] {
            if (!writer_there) return;
            pollfd pf{lsock, POLLIN, 0};
            if (poll(&pf, 1, 20000) != 1) return;
            const int c = accept(lsock, nullptr, nullptr);
            if (c < 0) return;
            char buf[16];
            const ssize_t n = read(c, buf, sizeof buf);
            got.assign(buf, n > 0 ? n : 0);
            (void)!write(c, "ACK", 4);
            char end;
            (void)!read(c, &end, 1);  // until the reader ends
            close(c);
        });
        write_file(d.file("h"), "\t\tn1=7\nPIPE localhost " + std::to_string(ntohs(a.sin_port)) +
                                    " 000004711\x04");
        auto r = run_lib(d.path(), {"crec=cat h |"}, [] {
            streaminf* info = tag_info("crec", TAG_IN);
            std::printf("[%s]%d %d", info->headerbuf->c_str(), info->hdrlen,
                        info->sockfd > 0 ? 1 : 0);
            return 0;
        });
        writer.join();
        if (writer_there) close(lsock);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("[\t\tn1=7\n]7 ") + (writer_there ? "1" : "0"));
        EXPECT_EQ(r.err, writer_there ? "" : " server not responding on localhost \n");
        if (writer_there) {
            EXPECT_EQ(got, std::string("GOTIT", 6));
        }
    }
}

// Names and places a socket cannot have, with their exit statuses.
TEST(Handover, SocketRefusals) {
    TempDir d;
    int port_number = 0;
    const int busy = listen_loopback(port_number);
    ASSERT_GE(busy, 0);
    const std::string port = std::to_string(port_number);
    struct Case {
        std::vector<std::string> args;
        std::function<void()> fn;
        int status;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"crec=:" + port}, [] { auxin("crec"); }, 1,
         "binding stream socket : Address already in use\n"},
        {{"dvel=192.0.2.1:5000"}, [] { auxout("dvel"); }, 2,
         "192.0.2.1: not this machine; sockets connect only to the local host\n"},
        {{"crec=:abc"}, [] { auxin("crec"); }, 23,
         "./prog: socket name \":abc\" for tag \"crec\" needs a port number (1 to 65535) or a "
         "path\n"},
        {{"crec=h:70000"}, [] { auxin("crec"); }, 23,
         "./prog: socket name \"h:70000\" for tag \"crec\" needs a port number (1 to 65535) or a "
         "path\n"},
        {{"crec=unix:" + std::string(200, 'p')}, [] { auxin("crec"); }, 23,
         "./prog: socket name \"unix:" + std::string(200, 'p') +
             "\" for tag \"crec\" needs a port number (1 to 65535) or a path\n"},
        {{}, [] { auxout("s"); auxsockout("s"); }, 23,
         "./prog: auxsocket(\"s\"): Already opened for output only\n"},
        {{}, [] { auxsockout("s"); auxin("s"); }, 23,
         "./prog: auxin(\"s\"): Already opened for socket file\n"},
        // A peer that takes the connection and sends nothing: the wait ends
        // after timeout seconds.
        {{"crec=localhost:" + port, "timeout=1"}, [] { auxin("crec"); }, 23,
         "./prog: history \"localhost:" + port +
             "\" of tag crec: nothing came within the time limit (timeout)\n"},
    };
    for (const Case& c : cases) {
        auto r = run_lib(d.path(), c.args, [&] { c.fn(); return 0; });
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    close(busy);
}

// A peer that sends its history one byte at a time, never ending it: the
// whole read has the time limit, not each byte.
TEST(Handover, SlowSocketHistoryHasOneTimeLimit) {
    TempDir d;
    int port_number = 0;
    const int lsock = listen_loopback(port_number);
    ASSERT_GE(lsock, 0);
    const std::string port = std::to_string(port_number);
    std::thread peer([lsock] {
        pollfd pf{lsock, POLLIN, 0};
        if (poll(&pf, 1, 20000) != 1) return;
        const int c = accept(lsock, nullptr, nullptr);
        // A byte every 0.2 s for 30 s at most, until the reader has gone.
        for (int i = 0; c >= 0 && i < 150; ++i) {
            if (send(c, "n", 1, MSG_NOSIGNAL) != 1) break;
            usleep(200000);
        }
        if (c >= 0) close(c);
    });
    auto r = run_lib(d.path(), {"crec=localhost:" + port, "timeout=2"}, [] {
        auxin("crec");
        return 0;
    });
    peer.join();
    close(lsock);
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "./prog: history \"localhost:" + port +
                         "\" of tag crec did not come whole within the time limit (timeout)\n");
}

// A socket-output record listens on the loopback address and names itself
// "host:port\n"; its data follow the history.
TEST(Handover, SocketOutputRecord) {
    TempDir d;
    auto r = run_lib(d.path(), {}, [] {
        const int fd = auxsocketout_("hff_out", 7);
        streaminf* info = tag_info("hff_out", TAG_INQUIRE);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(info->sockfd, reinterpret_cast<sockaddr*>(&a), &len);
        std::printf("%d|%s|%d|%s|%d|%s", fd, info->headername.c_str(),
                    info->headername == host() + ":" + std::to_string(ntohs(a.sin_port)) + "\n",
                    inet_ntoa(a.sin_addr), info->format_num, info->dataname.c_str());
        return 0;
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("|1|127.0.0.1|0|follow_hdr"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("-1|", 0), 0u) << r.out;
}

// Texts with their NUL over a descriptor; a text longer than the room, or a
// descriptor that ends before the NUL, ends the process with status 1.
TEST(Handover, TextsOverDescriptor) {
    struct Case {
        std::string sent;
        int room;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {std::string("GOTIT\0rest", 10), 16, 0, "6 GOTIT", ""},
        {std::string("GOTIT\0", 6), 5, 1, "", "answer too long\n"},
        {"GOT", 16, 1, "", ""},
    };
    for (const Case& c : cases) {
        TempDir d;
        auto r = run_lib(d.path(), {}, [&] {
            int p[2];
            if (pipe(p) != 0) return 9;
            if (write(p[1], c.sent.data(), c.sent.size()) != static_cast<ssize_t>(c.sent.size())) return 8;
            close(p[1]);
            char buf[16] = {};
            const int n = strget(p[0], buf, c.room, "answer");
            std::printf("%d %s", n, buf);
            return 0;
        });
        EXPECT_EQ(r.status, c.status) << c.sent;
        EXPECT_EQ(r.out, c.out) << c.sent;
        EXPECT_EQ(r.err, c.err) << c.sent;
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(strput(p[1], "ACK"), 4);
    close(p[1]);
    char got[8] = {};
    EXPECT_EQ(read(p[0], got, sizeof got), 4);
    close(p[0]);
    EXPECT_EQ(std::string(got, 4), std::string("ACK\0", 4));
}

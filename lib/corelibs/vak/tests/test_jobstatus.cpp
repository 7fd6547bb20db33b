/*
 * Runs the job status calls in child processes and checks the exit status, the printed text and
 * the packets that reach a collector in the test process. The collector listens on a loopback port
 * and serves connections on its own thread, storing what it receives under a lock. Each test
 * passes that port to the child through command line words, waits for the child to end, then
 * compares the stored packets with ones built by packet(). A port with no listener plays a
 * collector that is down, and a collector that withholds its answer plays one that hangs.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "lib_args.h"
#include "vak_jobstatus.h"
#include "vak_par.h"
#include "vak_start.h"

using testsupport::run_child;

namespace {

// A job collector on a loopback port: keeps every packet it receives and
// answers with 5 bytes, or never answers.
class Collector {
public:
    explicit Collector(bool answer) : answer_(answer) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
        // getsockname below reads back the number chosen.
        a.sin_port = 0;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0)
            throw std::runtime_error("collector");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last: serve() needs the listening socket, and by now every member it uses has
        // been constructed.
        thread_ = std::thread([this] { serve(); });
    }
    ~Collector() {
        // The thread must be joined before the descriptors are closed, because serve() uses fd_
        // and held_ without a lock.
        stop_ = true;
        thread_.join();
        for (int c : held_) close(c);
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<std::string> packets() {
        // Returns a copy made under the lock, so the caller can go through it while serve() may
        // still be adding packets.
        std::lock_guard<std::mutex> l(m_);
        return packets_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // Waits at most 50 ms at a time so that the loop notices stop_ even when nobody
            // connects.
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            // Limits a receive to 10 seconds; otherwise a client that connects and stays silent
            // would block this thread, and the destructor's join with it.
            timeval tv{10, 0};
            setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string buf(1024, '\0');
            // MSG_WAITALL gathers a packet that arrives in pieces into the full 1024 bytes; it
            // returns less if the client closes, the time limit passes or an error occurs.
            ssize_t n = recv(c, buf.data(), buf.size(), MSG_WAITALL);
            // A close without data (0) or an error (-1) becomes an empty string, which is still
            // stored, so each accepted connection leaves one entry.
            buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            {
                // Stored before the answer is sent, so a client that has its answer can exit and
                // the test will find the packet.
                std::lock_guard<std::mutex> l(m_);
                packets_.push_back(buf);
            }
            if (answer_) {
                // MSG_NOSIGNAL keeps a client that has already gone from ending the test process
                // with SIGPIPE.
                send(c, "GOTIT", 5, MSG_NOSIGNAL);
                close(c);
            } else {
                // Left open on purpose: closing it would tell the client at once that no answer is
                // coming, instead of leaving it waiting.
                held_.push_back(c);
            }
        }
    }

    bool answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards packets_ only; held_ belongs to the serving thread until it has been joined.
    std::mutex m_;
    std::vector<std::string> packets_;
    std::vector<int> held_;
};

std::string packet(const std::string& text) {
    // The end mark follows the text directly and zero bytes fill the rest: "record:job7:m1:none"
    // is 19 characters, 24 with the mark, then 1000 zeros. Text over 1019 characters would lose
    // part of the mark.
    std::string p = text + "EnDiT";
    p.resize(1024, '\0');
    return p;
}


std::vector<std::string> configured(int port, std::vector<std::string> more = {}) {
    std::vector<std::string> w = {"vak.jobid=job7", "vak.mach_label=m1", "vak.master_ip=127.0.0.1",
                                  "vak.master_port=" + std::to_string(port)};
    w.insert(w.end(), more.begin(), more.end());
    return w;
}

// Runs fn in a child whose command line is "prog" and words.
testsupport::ChildResult with_words(const std::vector<std::string>& words,
                                    const std::function<int()>& fn) {
    testsupport::ChildOptions opt;
    // Bounds the whole child, so a call that waits forever for the collector fails the test rather
    // than stalling it.
    opt.timeout_seconds = 60;
    return run_child(
        [&] {
            // Set inside the child, so the words of one run do not carry over into the next.
            testsupport::set_args(words);
            return fn();
        },
        opt);
}

// A loopback port with nothing listening.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The socket was bound but never listened; closing it frees the port, and a connection to it
    // is then refused. The address read above stays valid for the return.
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(JobStatus, NothingConfiguredSendsNothing) {
    // Both switches are on but none of the four connection words is given. The results are summed,
    // so a single failing call would make the status nonzero.
    auto r = with_words({"n1=1", "vak.begin_par=1", "vak.end_par=1"}, [] {
        return vak_begin_prog() + vak_end_prog() + vak_err_prog() + vak_exit_prog() +
               vak_progress_prog("x");
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(JobStatus, RecordAndFinishPackets) {
    Collector col(true);
    // The factor 10 tells the calls apart in the status: 10 means the first returned 1, and 1
    // means the second did.
    auto r = with_words(configured(col.port(), {"vak.begin_par=1", "vak.end_par=1"}),
                        [] { return vak_begin_prog() * 10 + vak_end_prog(); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto p = col.packets();
    // An assertion, since indexing a shorter list below would read past its end.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], packet("record:job7:m1:none"));
    EXPECT_EQ(p[1], packet("finish:job7:m1:none"));
}

TEST(JobStatus, SwitchesOtherThanOneSendNothing) {
    Collector col(true);
    // The connection words are complete, so the silence comes from the switches alone; 2 shows
    // that a nonzero value is not enough.
    auto r = with_words(configured(col.port(), {"vak.begin_par=2", "vak.end_par=0"}),
                        [] { return vak_begin_prog() + vak_end_prog(); });
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(col.packets().empty());
}

TEST(JobStatus, ExitProgressAndProgressLine) {
    Collector col(true);
    auto r = with_words(configured(col.port()), [] {
        // The exit packet needs no switch. Both progress calls print their line to stderr, but
        // only the one whose last argument is 1 also sends it.
        return vak_exit_prog() + vak_prog_stat("step", 3, 10, 0) + vak_prog_stat("step", 4, 10, 1);
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "step finished=3 of 10\nstep finished=4 of 10\n");
    const auto p = col.packets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], packet("exit:job7:m1:none"));
    EXPECT_EQ(p[1], packet("progress:job7:m1:step finished=4 of 10"));
}

TEST(JobStatus, FatalErrorSendsErrorFirst) {
    Collector col(true);
    auto r = with_words(configured(col.port()), [] {
        // Does not return; the return after it only gives the lambda its int result.
        vakerr("bad mode %s\n", "x");
        return 0;
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog: bad mode x\n");
    EXPECT_EQ(r.out, "prog: bad mode x\n");
    const auto p = col.packets();
    ASSERT_EQ(p.size(), 1u);
    // The packet carries "none", not the text of the fatal message.
    EXPECT_EQ(p[0], packet("error:job7:m1:none"));
}

TEST(JobStatus, ParJobZeroSendsNothing) {
    Collector col(true);
    auto r = with_words(configured(col.port(), {"vak.begin_par=1", "vak.end_par=1", "vak.par_job=0"}),
                        [] {
                            // A nonzero result would end the child with status 1, so 23 below
                            // shows that these calls passed quietly and vakerr was reached.
                            if (vak_begin_prog() + vak_end_prog() + vak_exit_prog() != 0) return 1;
                            vakerr("stop\n");
                            return 0;
                        });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog: stop\n");
    EXPECT_TRUE(col.packets().empty());
}

TEST(JobStatus, PartialConfigurationIsFatal) {
    // The four digits ending the message follow the order of the names in it, 1 for a word that
    // was given: only jobid is, hence 1 0 0 0.
    auto r = with_words({"vak.begin_par=1", "vak.jobid=7"}, [] { return vak_begin_prog(); });
    EXPECT_EQ(r.status, 23);
    const std::string msg =
        "prog: when running in socket mode must provide jobid,mach_label,master_ip, and master_port 1 0 0 0";
    EXPECT_EQ(r.err, msg);
    EXPECT_EQ(r.out, msg);

    // A word with nothing after the equals sign counts as missing, so mach_label gives 0 just as
    // the absent jobid does.
    r = with_words({"vak.master_port=9", "vak.mach_label=", "vak.master_ip=1.2.3.4"},
                   [] { return vak_exit_prog(); });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog: when running in socket mode must provide jobid,mach_label,master_ip, "
                     "and master_port 0 0 1 1");
}

TEST(JobStatus, CollectorDownOnlyTheFatalMessage) {
    // While a fatal error is being reported, a failed connection adds nothing to the output.
    auto r = with_words(configured(closed_port()), [] {
        vakerr("cannot open %s\n", "dvel");
        return 0;
    });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog: cannot open dvel\n");
    EXPECT_EQ(r.out, "prog: cannot open dvel\n");

    // Outside error reporting the same failed connection is itself fatal, with its own message.
    r = with_words(configured(closed_port(), {"vak.begin_par=1"}), [] { return vak_begin_prog(); });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog: Failed to connect with server");
}

TEST(JobStatus, CollectorThatNeverAnswersDoesNotHang) {
    Collector col(false);
    auto r = with_words(configured(col.port(), {"vak.begin_par=1"}), [] { return vak_begin_prog(); });
    EXPECT_EQ(r.status, 23);
    const std::string fatal = "prog: trouble received message record:job7:m1:noneEnDiT";
    // One mismatch comes from the record packet and one from the error packet that the resulting
    // fatal exit sends; neither gets its 5 bytes. Both go to stderr only, so stdout holds just the
    // fatal text.
    EXPECT_EQ(r.err, "Mismatch in number of received bytess 0!=5 "
                     "Mismatch in number of received bytess 0!=5 " + fatal);
    EXPECT_EQ(r.out, fatal);
    const auto p = col.packets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], packet("record:job7:m1:none"));
    EXPECT_EQ(p[1], packet("error:job7:m1:none"));
}

TEST(JobStatus, OverLongTextIsFatalOutsideErrorMode) {
    Collector col(true);
    // The fixed parts take 15 characters, leaving 1004 for the id. The text is then 1019 long and,
    // with the 5 of the end mark, fills the packet exactly.
    const std::string id(1019 - std::string("record::m1:none").size(), 'j');
    auto r = with_words({"vak.jobid=" + id, "vak.mach_label=m1", "vak.master_ip=127.0.0.1",
                         "vak.master_port=" + std::to_string(col.port())},
                        [] { return vak_send_msg("record", "none"); });
    EXPECT_EQ(r.status, 0) << r.err;  // 1019 characters still fit

    // Two more characters are needed for both modes to overflow: the record text becomes 1021 long
    // and the error text, one letter shorter, 1020. With one more, the error text would still fit.
    r = with_words({"vak.jobid=" + id + "jj", "vak.mach_label=m1", "vak.master_ip=127.0.0.1",
                    "vak.master_port=" + std::to_string(col.port())},
                   [] {
                       if (vak_err_prog() != 1) return 1;  // dropped silently
                       return vak_send_msg("record", "none");
                   });
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(r.err, "prog: to long of message ");
    const auto p = col.packets();
    // Only a lower bound, because the refused messages may still open connections, which the
    // collector stores as empty entries.
    ASSERT_GE(p.size(), 1u);
    EXPECT_EQ(p[0], packet("record:" + id + ":m1:none"));
    for (std::size_t k = 1; k < p.size(); ++k) EXPECT_EQ(p[k], "");  // connections without a packet
}

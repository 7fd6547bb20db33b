#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A socket bound to a free loopback port, the port in port; -1 on failure.
int bound_loopback(int& port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(s);
        return -1;
    }
    port = ntohs(a.sin_port);
    return s;
}

}  // namespace

// Gives 0 when the bind failed, since port is set only on success.
int free_port() {
    int port = 0;
    const int s = bound_loopback(port);
    if (s >= 0) close(s);
    return port;
}

int listen_loopback(int& port) {
    const int s = bound_loopback(port);
    if (s < 0) return -1;
    if (listen(s, 1) != 0) {
        close(s);
        return -1;
    }
    return s;
}

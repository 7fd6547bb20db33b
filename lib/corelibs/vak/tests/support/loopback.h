// Sockets on the loopback address for tests of the hand-over.
#pragma once

// A loopback port that was free a moment ago.
int free_port();

// A socket listening on a free loopback port (backlog 1), the port in port;
// -1 when none could be made.
int listen_loopback(int& port);

// Histories through pipes and sockets: the end of a history whose data follow
// it in the same stream, the handshake between a piped writer and its reader,
// socket history streams and the socket operations under them.
#pragma once

#include <string>

#include "vak_stream.h"

// Ends a history whose data follow it in the same stream: the four end
// characters, or on a pipe the hand-over line and the wait for the reader.
// Returns 0, or -1 when no reader connected in time.
int syncout(streaminf* info);

// Examines the end of a history text read up to a character 4: drops the two
// form feeds of the end mark, or cuts a hand-over line and shakes hands with
// the writer it names.
int syncin(streaminf* info);

// Input and output histories on a socket named by the history name.
void open_insok(streaminf* info);
void open_outsok(streaminf* info);

// A socket-output record: a listening socket in sockfd, the history name
// "host:port\n", data following the history.
void vakstr_socket_head(streaminf* info);

// A listening stream socket on the loopback address (unix 0; a port of "0"
// lets the system choose one, written back into port) or on the UNIX-domain
// socket at the path in port (unix 1). Failures end the process, status 1.
int opensock1(std::string& port, int unix_flag);

// A connected stream socket: the UNIX-domain socket at the path in port when
// host is "unix", else the TCP port of host, which must be this machine.
// Unknown or foreign host: status 2; no socket: status 1; refused: -1.
int opensock2(const char* host, const char* port);

// True for the socket address a piped 3-D close writes, naming this machine:
// its host name or a numeric loopback address, one ':', and a port of 1 to
// 65535 in decimal without leading zeros.
bool is_handover_address(const std::string& name);

// Reads a history from the socket fd up to its first character 4 (which is
// consumed, not kept; what follows stays in the socket), the whole read
// within timeout seconds. Returns 0 (at_eot tells whether a character 4
// ended it), 1 when the text would exceed cap bytes, -1 when the time ran
// out, -2 on a read error (errno set).
int read_socket_history(int fd, std::string& text, bool& at_eot, std::size_t cap);

// Accepts one connection, waiting at most seconds when above 0. -1 when the
// wait ran out or accepting failed.
int socklisten(int sock, int seconds);

// Moves one NUL-terminated text over a descriptor, a byte at a time.
int strget(int fd, char* buf, int capacity, const char* label);
int strput(int fd, const char* text);

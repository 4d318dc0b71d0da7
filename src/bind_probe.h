#pragma once

#include <cstdio>

// Tries to bind a UDP socket to `port` on all local IPv4 addresses and writes
// the outcome to `out`: "input error" for a port outside 1 to 65535, else
// the bind result and either the Windows Sockets error code or "no error".
// The socket is closed again at once; nothing is sent or received.
void probe_udp_bind(int port, std::FILE* out = stdout);

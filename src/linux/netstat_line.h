#pragma once

#include <string>

#include "socket_record.h"

// The line a Windows `netstat -ano` user knows, up to its last column, the
// owning PID, which the caller appends: protocol, local address, foreign
// address and state in fields of 5, 21, 21 and 16, each after two blanks,
// so that a wider address still stands apart from the next field.
//   "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       "
// A link-local IPv6 address carries its zone, the interface index, where
// the socket's interface is known: "[fe80::1%3]:546". No PID can follow a
// colon directly, so a line matches the search text exactly when this part
// of it does.
// An unconnected UDP socket has no peer at all, where TCP shows a zero one.
bool shows_no_peer(const SocketRecord& socket);

std::string format_netstat_line(const SocketRecord& socket);
// The same line, appended to `out`.
void append_netstat_line(std::string& out, const SocketRecord& socket);

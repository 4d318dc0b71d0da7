#pragma once

#include <string>

#include "socket_table-linux.h"

// The line a Windows `netstat -ano` user knows, up to its last column, the
// owning PID, which the caller appends: two blanks, then protocol, local
// address, foreign address and state in fields of 7, 23, 23 and 16.
//   "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       "
// No PID can follow a colon directly, so a line matches the search text
// exactly when this part of it does.
std::string format_netstat_line(const SocketRecord& socket);

#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "socket_record.h"

// A line of /proc/net/{tcp,tcp6,udp,udp6}; nothing for the heading or for a
// line that is not a socket.
std::optional<SocketRecord> parse_proc_net_line(std::string_view line, const SocketTable& table);

// Visits each socket of the table's /proc/net listing. Empty, or why the
// listing could not be read.
std::string read_proc_listing(const SocketTable& table, const SocketVisitor& visit);

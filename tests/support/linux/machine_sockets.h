#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "linux/socket_table.h"

// Every socket of the machine's four tables, in listing order, as the
// program reads them. Fails the test for a table that cannot be read.
void for_each_machine_socket(const std::function<void(const SocketRecord&)>& visit);

// The sockets of one table as its /proc listing gives them, read here and
// parsed by the program's own line parser, to set beside what it lists.
std::vector<SocketRecord> sockets_in_proc_listing(const SocketTable& table);

// A port in 10000..65535 that no TCP or UDP socket uses right now, so that
// the search for it can only find what the test itself puts there.
std::uint16_t unused_port();

// Waits until the table shows `count` sockets in `state` on `port`, so the
// kernel has finished the handshake that leads there; fails the test if
// they never do.
void wait_for_state(std::uint16_t port, std::uint8_t state, int count);

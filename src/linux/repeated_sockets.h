#pragma once

#include <vector>

#include "socket_record.h"

// A table is read in parts, by netlink or from /proc, and a socket may come
// twice when others open or close meanwhile. Keeps the first of each, in
// order; no two sockets in one table can be the same in every field.
void drop_repeated_sockets(std::vector<SocketRecord>& sockets);

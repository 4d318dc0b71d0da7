#pragma once

#include <cstdint>
#include <span>

#include "socket_record.h"

// Where one buffer of a sock_diag dump leaves the dump.
struct DumpProgress {
  enum { more, done, failed } state = more;
  int error = 0;  // errno value when failed
};

// Hands each socket in one received netlink buffer to `visit`. Messages of
// another sequence number are passed over.
DumpProgress parse_sock_diag_buffer(std::span<const unsigned char> buffer, std::uint32_t sequence,
                                    const SocketTable& table, const SocketVisitor& visit);

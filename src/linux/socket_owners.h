#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "descriptor_tables.h"

// What the PID column shows for one socket, as a C string.
using OwnerText = std::array<char, 12>;

// The PID column for matched sockets, found by reading the processes'
// descriptor folders in /proc, lowest PID first. For each socket:
//  - a PID: the lowest PID among the processes we may look at whose own
//    descriptor table holds it; for a socket no such table holds, the
//    lowest PID one of whose threads holds it in a table of its own;
//  - "0": it has no inode (TIME_WAIT, orphans), or every process and thread
//    that could hold it was looked at and none does;
//  - "-": no holder was found, and some process or thread could not be
//    looked at: the kernel refused us (another user's, one outside our PID
//    or user namespace, /proc hidden or missing), or the walk ran out of
//    descriptors or memory before it settled the socket.
//
// Writes shown[i] for inodes[i]; `shown` is as long as `inodes`. Up to one
// thread for each free descriptor reads processes side by side, each
// holding one descriptor at a time.
void find_socket_owners(std::span<const std::uint64_t> inodes, std::span<OwnerText> shown,
                        long free_descriptors) noexcept;

// The same where /proc lists, by the caller's word, every process that
// could hold them: a PID namespace of its own, with its own /proc.
void find_socket_owners_among_listed(std::span<const std::uint64_t> inodes,
                                     std::span<OwnerText> shown, long free_descriptors) noexcept;

// What one process's looks come to: its own table's, and its threads',
// where their pass looked at it (see the .cc).
Look process_outcome(Look own, std::optional<Look> threads);

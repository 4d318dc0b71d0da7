#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The PID column for each socket inode, in the given order: the lowest PID
// among the processes that hold the socket open; "0" when none does (an
// inode of 0, as TIME_WAIT has, or a holder that has gone); "-" when the
// holder may be a process whose descriptors we may not read.
// Scans /proc only while some inode still lacks its owner.
std::vector<std::string> find_socket_owners(std::span<const std::uint64_t> inodes);

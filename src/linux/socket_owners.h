#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The PID column for matched sockets, found by reading the processes'
// descriptor folders in /proc. For each socket:
//  - a PID: the lowest PID among the processes we may look at whose own
//    descriptor table holds it; for a socket no such table holds, the
//    lowest PID one of whose threads holds it in a table of its own;
//  - "0": it has no inode (TIME_WAIT, orphans), or every process and thread
//    that could hold it was looked at and none does;
//  - "-": no holder was found, and some process or thread could not be
//    looked at (another user's, one outside our PID or user namespace, or
//    /proc hidden or missing).
//
// Looking may start while the table is still being read, as soon as one
// line has matched, so that it is done by the time the table is.
class SocketOwners {
 public:
  SocketOwners();
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // Sockets whose lines matched (an inode of 0 needs no owner). The first
  // starts looking at processes, on threads of its own. Any thread may call
  // it, any number of times.
  void want(std::span<const std::uint64_t> inodes);
  // The column for `inodes`, in their order, once the table is complete:
  // they are wanted too, and no more after this; call it once. Looks at
  // processes only if some inode is not 0.
  std::vector<std::string> column(std::span<const std::uint64_t> inodes);

 private:
  class Walk;
  std::unique_ptr<Walk> walk_;
};

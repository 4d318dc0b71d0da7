#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "posix/open_fd.h"
#include "socket_record.h"

// One table a dump lists, and where its sockets go.
struct DumpedTable {
  const SocketTable* table;
  const SocketVisitor* visit;
};

// The kernel's dump of the tables, by sock_diag netlink, on one socket that
// it opens; one dump at a time.
class SockDiagDump {
 public:
  SockDiagDump();
  SockDiagDump(const SockDiagDump&) = delete;
  SockDiagDump& operator=(const SockDiagDump&) = delete;

  // errno value of opening the netlink socket, or 0.
  int open_error() const { return open_error_; }

  // Dumps `tables`, one, or TCP's two in one pass of the kernel's, each
  // socket of the kernel's filter `filter` (empty: all) to its table's
  // visitor, once: a socket a batch of the dump may have passed over is
  // looked for again (see batch_cuts.h). Returns 0 or an errno value;
  // `delivered` tells whether any socket reached a visitor before a failure.
  int dump(std::span<const DumpedTable> tables, std::span<const unsigned char> filter,
           bool& delivered);

 private:
  template <typename OnSocket, typename OnBatchEnd>
  int one_pass(std::span<const DumpedTable> tables, std::span<const unsigned char> filter,
               std::uint8_t extensions, const OnSocket& on_socket, const OnBatchEnd& on_batch_end);
  int send_request(std::span<const DumpedTable> tables, std::span<const unsigned char> filter,
                   std::uint8_t extensions, std::uint32_t sequence);

  OpenFd fd_;
  int open_error_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint32_t sequence_ = 0;
  // The longest batch received: the kernel fills each up to what it is
  // offered, and a socket's first batch is smaller than the rest.
  size_t longest_batch_ = 0;
  std::atomic<bool> dumping_{false};
};

// Any bytes as one received sock_diag buffer: no read outside it, and every
// socket handed over is whole and of the table that was asked for.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "sock_diag_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the table; the seeds answer sequence number 1.
  const SocketTable& table = kSocketTables[data[0] % kSocketTables.size()];
  const std::span<const unsigned char> buffer(data + 1, size - 1);

  size_t visited = 0;
  const DumpProgress progress =
      parse_sock_diag_buffer(buffer, 1, table, [&](const SocketRecord& socket) {
        ++visited;
        FUZZ_CHECK(socket.transport == table.transport);
        FUZZ_CHECK(socket.family == table.family);
        if (socket.family == AF_INET) {
          const auto beyond_v4 = [](const auto& address) {
            return std::all_of(address.begin() + 4, address.end(), [](auto b) { return b == 0; });
          };
          FUZZ_CHECK(beyond_v4(socket.local_address));
          FUZZ_CHECK(beyond_v4(socket.remote_address));
        }
      });
  FUZZ_CHECK(visited <= buffer.size() / (NLMSG_HDRLEN + sizeof(inet_diag_msg)));
  FUZZ_CHECK(progress.state == DumpProgress::more || progress.state == DumpProgress::done ||
             progress.state == DumpProgress::failed);
  if (progress.state == DumpProgress::failed) {
    FUZZ_CHECK(progress.error > 0);  // an errno value, whatever the bytes said
  } else {
    FUZZ_CHECK(progress.error == 0);
  }
  return 0;
}

// Any bytes as one line of a /proc/net listing: a socket comes out only when
// the line really is one, and it reads back the same when written out again.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "netstat_line.h"
#include "proc_net_listing.h"

namespace {

std::string proc_endpoint(int family, const std::array<std::uint8_t, 16>& address,
                          std::uint16_t port) {
  std::string text;
  char word_text[9];
  for (size_t i = 0; i < (family == AF_INET ? 1u : 4u); ++i) {
    std::uint32_t word;
    std::memcpy(&word, address.data() + i * 4, sizeof word);
    std::snprintf(word_text, sizeof word_text, "%08X", word);
    text += word_text;
  }
  char port_text[6];
  std::snprintf(port_text, sizeof port_text, ":%04X", port);
  return text + port_text;
}

// The line as the kernel writes it, with the columns that are passed over.
std::string proc_line(const SocketRecord& socket) {
  char state_and_rest[128];
  std::snprintf(state_and_rest, sizeof state_and_rest,
                " %02X 00000000:00000000 00:00000000 00000000     0        0 %llu 1\n",
                socket.state, static_cast<unsigned long long>(socket.inode));
  return "   0: " + proc_endpoint(socket.family, socket.local_address, socket.local_port) + " " +
         proc_endpoint(socket.family, socket.remote_address, socket.remote_port) + state_and_rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const SocketTable& table = kSocketTables[data[0] % kSocketTables.size()];
  const std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto socket = parse_proc_net_line(line, table);
  if (!socket) return 0;
  FUZZ_CHECK(socket->transport == table.transport);
  FUZZ_CHECK(socket->family == table.family);
  FUZZ_CHECK(line.find(':') != std::string_view::npos);

  const auto again = parse_proc_net_line(proc_line(*socket), table);
  FUZZ_CHECK(again && *again == *socket);

  // Whatever the numbers, the line we show keeps its layout.
  const std::string shown = format_netstat_line(*socket);
  FUZZ_CHECK(shown.rfind(table.transport == Transport::tcp ? "  TCP    " : "  UDP    ", 0) == 0);
  FUZZ_CHECK(shown.size() >= 2 + 7 + 23 + 23 + 16);
  return 0;
}

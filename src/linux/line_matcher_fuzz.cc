// Any run of sockets and any search text: the matcher says what the
// plain-text search on each laid-out line says, memo and all, also for
// addresses wider than their field and link-local ones with their zone.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "connection_search.h"
#include "fuzz_check.h"
#include "line_matcher.h"
#include "netstat_line.h"

namespace {

// Takes the next `size` bytes, or zeros past the end.
void take(const std::uint8_t*& data, size_t& left, void* out, size_t size) {
  const size_t n = std::min(size, left);
  std::memset(out, 0, size);
  std::memcpy(out, data, n);
  data += n;
  left -= n;
}

// Gives an IPv6 address one of the shapes whose text is long or unusual:
// 0 as it came, 1 v4-mapped (::ffff:a.b.c.d), 2 link-local (fe80::/10,
// which carries a zone), 3 global in 2001:db8::/32 with no group left out.
void shape(std::array<std::uint8_t, 16>& address, unsigned kind) {
  switch (kind & 3) {
    case 1:
      std::fill(address.begin(), address.begin() + 10, 0);
      address[10] = address[11] = 0xff;
      break;
    case 2:
      address[0] = 0xfe;
      address[1] = static_cast<std::uint8_t>(0x80 | (address[1] & 0x3f));
      break;
    case 3:
      address[0] = 0x20, address[1] = 0x01, address[2] = 0x0d, address[3] = 0xb8;
      for (size_t i = 4; i < address.size(); i += 2) address[i] |= 0x10;
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // First the search: a port number as the search composes it, or, when
  // its top bit is set, up to seven bytes of text.
  std::string search_text;
  std::int32_t port;
  std::memcpy(&port, data, sizeof port);
  if (port >= 0 || data[4] == 0) {
    search_text = connection_search_text(port < 0 ? port : port % 70000);
    data += 4;
    size -= 4;
  } else {
    const size_t length = std::min<size_t>(data[4] % 8, size - 5);
    search_text.assign(reinterpret_cast<const char*>(data) + 5, length);
    data += 5 + length;
    size -= 5 + length;
  }
  LineMatcher matcher(search_text);

  while (size > 0) {
    std::uint8_t kind;
    take(data, size, &kind, 1);
    SocketRecord socket;
    socket.transport = kind & 1 ? Transport::udp : Transport::tcp;
    socket.family = kind & 2 ? AF_INET6 : AF_INET;
    // Few distinct bytes, so that addresses repeat and their text has digits.
    const bool sparse = kind & 4;
    take(data, size, socket.local_address.data(), sparse ? 2 : 16);
    take(data, size, socket.remote_address.data(), sparse ? 2 : 16);
    if (sparse) {
      std::swap(socket.local_address[1], socket.local_address[15]);
      std::swap(socket.remote_address[1], socket.remote_address[15]);
    }
    if (socket.family == AF_INET) {
      std::fill(socket.local_address.begin() + 4, socket.local_address.end(), 0);
      std::fill(socket.remote_address.begin() + 4, socket.remote_address.end(), 0);
    } else {
      shape(socket.local_address, kind >> 3);
      shape(socket.remote_address, kind >> 5);
    }
    take(data, size, &socket.local_port, 2);
    take(data, size, &socket.remote_port, 2);
    take(data, size, &socket.state, 1);
    // The interface, whose index a link-local address shows as its zone.
    if (kind & 0x80) take(data, size, &socket.interface_index, sizeof socket.interface_index);

    const bool expected = format_netstat_line(socket).find(search_text) != std::string::npos;
    FUZZ_CHECK(matcher.matches(socket) == expected);
  }
  return 0;
}

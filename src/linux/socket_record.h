#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>

enum class Transport { tcp, udp };

// One socket as the kernel reports it, in either of its two listings.
struct SocketRecord {
  Transport transport = Transport::tcp;
  int family = 0;  // AF_INET or AF_INET6
  // Network byte order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> local_address{};
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  // The kernel's TCP state number; UDP uses TCP_ESTABLISHED when connected.
  std::uint8_t state = 0;
  // 0 when no open file holds the socket (TIME_WAIT, orphans).
  std::uint64_t inode = 0;
  // The interface the socket is bound to, a link-local one's zone; 0 when
  // it has none, or in the /proc listing, which does not tell.
  std::uint32_t interface_index = 0;

  friend auto operator<=>(const SocketRecord&, const SocketRecord&) = default;
};

// One of the four tables, in the order they are listed.
struct SocketTable {
  Transport transport;
  int family;
  const char* proc_path;  // the fallback listing
};
inline constexpr std::array<SocketTable, 4> kSocketTables = {{
    {Transport::tcp, AF_INET, "/proc/net/tcp"},
    {Transport::tcp, AF_INET6, "/proc/net/tcp6"},
    {Transport::udp, AF_INET, "/proc/net/udp"},
    {Transport::udp, AF_INET6, "/proc/net/udp6"},
}};

using SocketVisitor = std::function<void(const SocketRecord&)>;

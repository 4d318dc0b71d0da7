/*
 * Builds socket records from numeric address text, so that tests can write addresses as people
 * read them. Text that does not parse fails the test but still yields a record.
 */
#include "socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

std::array<std::uint8_t, 16> address(int family, const char* text) {
  // Zeroed first, since an IPv4 address fills only the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(family, text, bytes.data()), 1) << text;
  return bytes;
}

SocketRecord record(Transport transport, int family, const char* local, std::uint16_t local_port,
                    const char* remote, std::uint16_t remote_port, std::uint8_t state) {
  SocketRecord socket;
  socket.transport = transport;
  socket.family = family;
  socket.local_address = address(family, local);
  socket.local_port = local_port;
  socket.remote_address = address(family, remote);
  socket.remote_port = remote_port;
  socket.state = state;
  return socket;
}

SocketRecord on_interface(SocketRecord socket, std::uint32_t interface_index) {
  socket.interface_index = interface_index;
  return socket;
}

#pragma once

#include <cstdint>

#include "posix/open_fd.h"

// Sockets the tests hold open on loopback, so that the connection table
// really has lines for a port.

// A listener on the loopback address of `family` and one connection to it.
struct HeldTcpConnection {
  OpenFd listener, client, server;
  std::uint16_t port = 0;         // the listener's
  std::uint16_t client_port = 0;  // the connecting side's
};
HeldTcpConnection hold_tcp_connection(int family);

// A TCP listener on the loopback address of `family`, on `port` (0: any).
OpenFd hold_tcp_listener(int family, std::uint16_t port = 0);

// One more connection to a listener of hold_tcp_listener(), both ends held.
struct TcpConnection {
  OpenFd client, server;
  std::uint16_t client_port = 0;
};
TcpConnection connect_on_loopback(int family, const OpenFd& listener);
// An unconnected UDP socket on the any-address of `family`, on `port` (0: any).
OpenFd hold_udp_socket(int family, std::uint16_t port = 0);

std::uint16_t local_port_of(int fd);
std::uint64_t inode_of(int fd);

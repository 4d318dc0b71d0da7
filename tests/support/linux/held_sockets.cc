/*
 * Opens real TCP and UDP sockets for a test and hands them to the caller as OpenFd values.
 * Listeners and UDP sockets go through bound_socket(), which takes its address from address_of().
 * A whole connection is built in order: listener, its port read back, connect, then accept. Errors
 * are reported as test failures and the functions still return, so a caller can get a descriptor
 * that is negative or not bound.
 */
#include "held_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "machine_sockets.h"

namespace {

// Any family but AF_INET is taken as IPv6. `length` is set to the size of the address filled in,
// not of the storage, for bind and connect.
sockaddr_storage address_of(int family, bool loopback, std::uint16_t port, socklen_t& length) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = loopback ? in6addr_loopback : in6addr_any;
    length = sizeof in6;
  }
  return storage;
}

OpenFd bound_socket(int family, int type, bool loopback, std::uint16_t port) {
  OpenFd fd(socket(family, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return fd;
  }
  if (family == AF_INET6) {
    // Only the IPv6 table, whatever the machine's default.
    const int only = 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  socklen_t length;
  const sockaddr_storage address = address_of(family, loopback, port, length);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Kept before the message is built, as streaming may change errno.
    const int error = errno;
    ADD_FAILURE() << "bind to port " << port << ": " << std::strerror(error)
                  << (error == EADDRNOTAVAIL && loopback ? " (is loopback down here?)" : "");
  }
  return fd;
}

}  // namespace

// Asks the kernel, so it gives the real port even where the socket was bound to port 0.
std::uint16_t local_port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                   : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// A socket's inode number is also what the /proc/net tables show for it, so a test can match the
// two.
std::uint64_t inode_of(int fd) {
  struct stat status{};
  fstat(fd, &status);
  return status.st_ino;
}

OpenFd hold_tcp_listener(int family, std::uint16_t port) {
  OpenFd listener = bound_socket(family, SOCK_STREAM, true, port);
  if (listen(listener.get(), 8) != 0) ADD_FAILURE() << "listen: " << std::strerror(errno);
  return listener;
}

OpenFd hold_udp_socket(int family, std::uint16_t port) {
  return bound_socket(family, SOCK_DGRAM, false, port);
}

TcpConnection connect_on_loopback(int family, const OpenFd& listener) {
  TcpConnection connection;
  connection.client = OpenFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A connect waits this long at most, should the listener's queue be full.
  const timeval limit{10, 0};
  setsockopt(connection.client.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  socklen_t length;
  // The family must be the listener's: an IPv6 listener here is V6ONLY and takes no IPv4
  // connection.
  const sockaddr_storage address = address_of(family, true, local_port_of(listener.get()), length);
  if (connect(connection.client.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int error = errno;
    ADD_FAILURE() << "connect: " << std::strerror(error)
                  << (error == ENETUNREACH ? " (is loopback down here?)" : "");
    return connection;
  }
  // On loopback the connection is there at once, or never.
  pollfd arrived{listener.get(), POLLIN, 0};
  // Waiting here first keeps the blocking accept4 below from hanging the test when nothing
  // arrives.
  if (poll(&arrived, 1, 10000) != 1) {
    ADD_FAILURE() << "no connection came to the listener within 10 s";
    return connection;
  }
  connection.server = OpenFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.server.get() < 0) ADD_FAILURE() << "accept: " << std::strerror(errno);
  // The client was never bound, so its port was chosen during connect.
  connection.client_port = local_port_of(connection.client.get());
  return connection;
}

HeldTcpConnection hold_tcp_connection(int family) {
  HeldTcpConnection held;
  // With port 0 the kernel's choice could still be the remote port of some other socket;
  // unused_port() looks at both sides.
  held.listener = hold_tcp_listener(family, unused_port());
  held.port = local_port_of(held.listener.get());
  TcpConnection connection = connect_on_loopback(family, held.listener);
  held.client = std::move(connection.client);
  held.server = std::move(connection.server);
  held.client_port = connection.client_port;
  return held;
}

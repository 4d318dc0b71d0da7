#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Sockets the tests hold open on loopback, so that the connection table
// really has lines for a port.
class OpenFd {
 public:
  OpenFd() = default;
  explicit OpenFd(int fd) : fd_(fd) {}
  OpenFd(OpenFd&& other) noexcept : fd_(other.release()) {}
  OpenFd& operator=(OpenFd&& other) noexcept;
  ~OpenFd();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// A listener on the loopback address of `family` and one connection to it.
struct HeldTcpConnection {
  OpenFd listener, client, server;
  std::uint16_t port = 0;         // the listener's
  std::uint16_t client_port = 0;  // the connecting side's
};
HeldTcpConnection hold_tcp_connection(int family);

// A TCP listener on the loopback address of `family`, on `port` (0: any).
OpenFd hold_tcp_listener(int family, std::uint16_t port = 0);
// An unconnected UDP socket on the any-address of `family`, on `port` (0: any).
OpenFd hold_udp_socket(int family, std::uint16_t port = 0);

std::uint16_t local_port_of(int fd);
std::uint64_t inode_of(int fd);

// A port in 10000..65535 that no TCP or UDP socket uses right now, so that
// the search for it can only find what the test itself puts there.
std::uint16_t unused_port();

// The bytes of a numeric address of `family`, as a SocketRecord holds them.
std::array<std::uint8_t, 16> address(int family, const char* text);

// Processes that keep starting, each opening UDP sockets of its own, and
// exiting again at once, so that a walk over /proc meets processes as they
// go. With `fill_table`, the sockets are bound on loopback, so the UDP table
// changes while it is read too. They hold none of the descriptors opened
// after this is made.
class ExitingHolders {
 public:
  explicit ExitingHolders(int starters = 3, bool fill_table = false);
  ~ExitingHolders();
  ExitingHolders(const ExitingHolders&) = delete;
  ExitingHolders& operator=(const ExitingHolders&) = delete;

 private:
  std::vector<pid_t> starters_;
};

// Moves this process into a network namespace of its own with loopback up,
// so that what it does to the connection table touches no other test.
// False where that is not allowed (it needs root).
bool enter_network_of_our_own();

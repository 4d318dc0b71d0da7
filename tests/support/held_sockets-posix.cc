/*
 * Makes real sockets for tests: listeners, UDP sockets, connected TCP pairs, and processes that
 * keep exiting with sockets open. Listeners and UDP sockets come from bound_socket(), which gets
 * its address from address_of(). A failed socket, bind, listen or connect there is recorded as a
 * test failure and the descriptor is returned all the same, so the test goes on. A test that wants
 * a network namespace of its own must enter it before making sockets, because a socket stays in
 * the namespace it was created in.
 */
#include "held_sockets.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "socket_table-linux.h"

OpenFd& OpenFd::operator=(OpenFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OpenFd::~OpenFd() {
  if (fd_ >= 0) close(fd_);
}

int OpenFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

// Any family but AF_INET is treated as IPv6. length receives the size of the structure filled in,
// not that of the whole storage.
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
    // This has to precede bind(), as a bound socket no longer accepts the option.
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  socklen_t length;
  const sockaddr_storage address = address_of(family, loopback, port, length);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ADD_FAILURE() << "bind to port " << port << ": " << std::strerror(errno);
  }
  return fd;
}

}  // namespace

std::array<std::uint8_t, 16> address(int family, const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(family, text, bytes.data()), 1) << text;
  return bytes;
}

// Also tells which port the kernel chose when the socket was bound to port 0 or connected without
// a bind.
std::uint16_t local_port_of(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET
                   ? reinterpret_cast<const sockaddr_in&>(address).sin_port
                   : reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// For a socket this is the number in its /proc descriptor link, "socket:[12345]".
std::uint64_t inode_of(int fd) {
  struct stat status {};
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

HeldTcpConnection hold_tcp_connection(int family) {
  HeldTcpConnection held;
  held.listener = hold_tcp_listener(family, unused_port());
  held.port = local_port_of(held.listener.get());
  held.client = OpenFd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length;
  const sockaddr_storage address = address_of(family, true, held.port, length);
  // The kernel completes the handshake through the listener's backlog, so connect() returns before
  // accept4() is called and one thread can do both.
  if (connect(held.client.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  held.server = OpenFd(accept4(held.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  // The client was never bound; its port exists only once connect() has picked one.
  held.client_port = local_port_of(held.client.get());
  return held;
}

std::uint16_t unused_port() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> candidates(10000, 65535);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(candidates(random));
    bool seen = false;
    // Remote ports count too, so that the number does not turn up at the far end of some other
    // connection either.
    for_each_socket([&](const SocketRecord& socket) {
      seen = seen || socket.local_port == port || socket.remote_port == port;
    });
    if (!seen) return port;
  }
  ADD_FAILURE() << "no unused port found";
  return 0;
}

// Each starter forks one holder after another, and each holder opens 50 UDP sockets and exits
// without closing them, so processes and sockets vanish while a test is reading. With fill_table
// the sockets are bound to loopback ports of the kernel's choice, which puts them in the UDP
// table.
ExitingHolders::ExitingHolders(int starters, bool fill_table) {
  for (int i = 0; i < starters; ++i) {
    const pid_t starter = fork();
    if (starter == 0) {
      // The loop below has no end, so the kernel is asked to kill the starter if its parent dies
      // before the destructor runs.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        const pid_t holder = fork();
        if (holder == 0) {
          sockaddr_in loopback{};
          loopback.sin_family = AF_INET;
          loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          for (int s = 0; s < 50; ++s) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (fill_table) bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
          }
          // _exit() skips the exit handlers and stdio buffers inherited from the test process.
          _exit(0);
        }
        // Reaping each holder before the next fork keeps zombies from piling up.
        if (holder > 0) waitpid(holder, nullptr, 0);
      }
    }
    if (starter > 0) starters_.push_back(starter);
  }
}

ExitingHolders::~ExitingHolders() {
  // All are killed before the first wait, so they end side by side; the waits then reap them.
  for (const pid_t starter : starters_) kill(starter, SIGKILL);
  for (const pid_t starter : starters_) waitpid(starter, nullptr, 0);
}

bool enter_network_of_our_own() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  // Created after unshare(), so that its ioctls reach the new namespace's loopback, which starts
  // out down.
  const OpenFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(control.get(), SIOCGIFFLAGS, &loopback) != 0) return false;
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  return ioctl(control.get(), SIOCSIFFLAGS, &loopback) == 0;
}

/*
 * Makes the bind probe's socket calls on BSD sockets. A failed call leaves its reason in errno,
 * which last_error_code() translates, so it has to be asked before another call can overwrite
 * errno.
 */
#include "udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace udp_socket {

// BSD sockets need no start-up, so the bracketing pair does nothing.
void start_library() {}

void stop_library() {}

handle open_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? invalid_handle : static_cast<handle>(fd);
}

int bind_to_any_address(handle socket, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == 0
             ? 0
             : -1;
}

int last_error_code() {
  switch (errno) {
    case EADDRINUSE:
      return 10048;  // WSAEADDRINUSE
    case EACCES:
      return 10013;  // WSAEACCES
    case EADDRNOTAVAIL:
      return 10049;  // WSAEADDRNOTAVAIL
    case EINVAL:
      return 10022;  // WSAEINVAL
    case ENOBUFS:
    case ENOMEM:
      return 10055;  // WSAENOBUFS
    case EMFILE:
      return 10024;  // WSAEMFILE
    default:
      // An errno with no case above goes out in the platform's own numbering.
      return errno;
  }
}

void close(handle socket) { ::close(static_cast<int>(socket)); }

}  // namespace udp_socket

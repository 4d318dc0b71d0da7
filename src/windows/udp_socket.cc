/*
 * Makes the bind probe's socket calls on Windows Sockets, whose own error numbers are the ones the
 * probe reports, so last_error_code() translates nothing.
 */
#include "udp_socket.h"

#include <winsock2.h>

namespace udp_socket {

void start_library() {
  WSADATA library_info;
  // Asks for Windows Sockets 2.2. The other calls fail until a start-up has succeeded, and
  // stop_library() undoes one start-up.
  WSAStartup(MAKEWORD(2, 2), &library_info);
}

void stop_library() { WSACleanup(); }

handle open_ipv4() {
  const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  return socket == INVALID_SOCKET ? invalid_handle : static_cast<handle>(socket);
}

int bind_to_any_address(handle socket, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return ::bind(static_cast<SOCKET>(socket), reinterpret_cast<const sockaddr*>(&address),
                sizeof address) == SOCKET_ERROR
             ? -1
             : 0;
}

int last_error_code() { return WSAGetLastError(); }

void close(handle socket) { closesocket(static_cast<SOCKET>(socket)); }

}  // namespace udp_socket

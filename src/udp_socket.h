#pragma once

#include <cstdint>

// The few socket calls the bind probe makes, one implementation per platform
// (windows/udp_socket.cc on Windows Sockets, posix/udp_socket.cc on BSD
// sockets), so that the probe's flow and messages exist once.
namespace udp_socket {

// Wide enough for a SOCKET on Windows and a descriptor on POSIX.
using handle = std::uintptr_t;
inline constexpr handle invalid_handle = ~handle{0};

// Brackets all other calls; a failed start-up shows in the calls after it.
void start_library();
void stop_library();

handle open_ipv4();
// 0 on success, -1 on failure, as the platform's bind returns.
int bind_to_any_address(handle socket, std::uint16_t port);
// The code of the last failure in Windows Sockets numbering, so that both
// builds report one failure with one number.
int last_error_code();
void close(handle socket);

}  // namespace udp_socket

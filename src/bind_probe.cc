#include "bind_probe.h"

#include <cstdint>

#include "udp_socket.h"

namespace {

// 0, negatives and everything above 65535 wrap past 65534 once 1 is taken
// away in unsigned arithmetic.
bool is_port_in_range(int port) { return static_cast<std::uint32_t>(port) - 1u <= 0xFFFEu; }

}  // namespace

void probe_udp_bind(int port, std::FILE* out) {
  udp_socket::start_library();
  if (!is_port_in_range(port)) {
    std::fputs("input error\n", out);
  } else if (const udp_socket::handle socket = udp_socket::open_ipv4();
             socket != udp_socket::invalid_handle) {
    const int result = udp_socket::bind_to_any_address(socket, static_cast<std::uint16_t>(port));
    // Taken before anything is written: writing may change the error state.
    const int error = result != 0 ? udp_socket::last_error_code() : 0;
    std::fprintf(out, "bind %d, port:%d\n", result, port);
    if (result != 0) {
      std::fprintf(out, "WSAGetLastError: %d\n", error);
    } else {
      std::fputs("no error\n", out);
    }
    udp_socket::close(socket);
  }
  udp_socket::stop_library();
}

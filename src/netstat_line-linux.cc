/*
 * Turns one socket record into fixed-width text: endpoints are rendered by address family, a TCP
 * state number becomes a name, and snprintf pads the fields. UDP gets a blank state, and its peer
 * shows as *:* unless the socket is connected.
 */
#include "netstat_line-linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

namespace {

const char* windows_state_name(std::uint8_t kernel_state) {
  // Indexed by the kernel's TCP state numbers.
  static const char* const names[] = {
      "UNKNOWN",      "ESTABLISHED", "SYN_SENT",   "SYN_RECEIVED", "FIN_WAIT_1",
      "FIN_WAIT_2",   "TIME_WAIT",   "CLOSED",     "CLOSE_WAIT",   "LAST_ACK",
      "LISTENING",    "CLOSING",     "SYN_RECEIVED",  // NEW_SYN_RECV: a request socket
  };
  // The names cover states 0 to 12; a higher value falls back instead of reading past the array.
  return kernel_state < std::size(names) ? names[kernel_state] : "UNKNOWN";
}

std::string endpoint_text(int family, const std::array<std::uint8_t, 16>& address,
                          std::uint16_t port) {
  char text[INET6_ADDRSTRLEN + 8];
  if (family == AF_INET6) {
    text[0] = '[';
    // Writing starts after the bracket, so ::1 with port 80 ends up as [::1]:80.
    inet_ntop(AF_INET6, address.data(), text + 1, INET6_ADDRSTRLEN);
    std::string endpoint(text);
    return endpoint + "]:" + std::to_string(port);
  }
  inet_ntop(AF_INET, address.data(), text, INET_ADDRSTRLEN);
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

std::string format_netstat_line(const SocketRecord& socket) {
  constexpr std::uint8_t kKernelEstablished = 1;
  const bool udp = socket.transport == Transport::udp;
  const std::string local = endpoint_text(socket.family, socket.local_address, socket.local_port);
  // An unconnected UDP socket has no peer at all, where TCP shows a zero one.
  const std::string remote =
      udp && socket.state != kKernelEstablished
          ? std::string("*:*")
          : endpoint_text(socket.family, socket.remote_address, socket.remote_port);
  const char* state = udp ? "" : windows_state_name(socket.state);

  // Field widths are minimums: two 53-character IPv6 endpoints give 2+7+53+53+16 = 131 characters,
  // which still fits uncut.
  char line[160];
  const int length = std::snprintf(line, sizeof line, "  %-7s%-23s%-23s%-16s", udp ? "UDP" : "TCP",
                                   local.c_str(), remote.c_str(), state);
  return std::string(line, static_cast<size_t>(length));
}

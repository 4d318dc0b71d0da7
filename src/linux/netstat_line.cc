#include "netstat_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace {

const char* windows_state_name(std::uint8_t kernel_state) {
  // Indexed by the kernel's TCP state numbers.
  static const char* const names[] = {
      "UNKNOWN",    "ESTABLISHED", "SYN_SENT",     "SYN_RECEIVED", "FIN_WAIT_1",
      "FIN_WAIT_2", "TIME_WAIT",   "CLOSED",       "CLOSE_WAIT",   "LAST_ACK",
      "LISTENING",  "CLOSING",     "SYN_RECEIVED",  // NEW_SYN_RECV: a request socket
  };
  return kernel_state < std::size(names) ? names[kernel_state] : "UNKNOWN";
}

// fe80::/10, whose addresses mean something only on one interface.
bool is_link_local(const std::array<std::uint8_t, 16>& address) {
  return address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
}

void append_number(std::string& out, std::uint32_t number) {
  char digits[10];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
}

// Appends "a.b.c.d:port" or "[v6%zone]:port". Thousands of lines may be
// laid out at once, so this is done by hand, not through printf.
void append_endpoint(std::string& out, int family, const std::array<std::uint8_t, 16>& address,
                     std::uint16_t port, std::uint32_t interface_index) {
  if (family != AF_INET6) {
    for (size_t octet = 0; octet < 4; ++octet) {
      if (octet > 0) out += '.';
      append_number(out, address[octet]);
    }
  } else {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    out += '[';
    out += text;
    if (interface_index != 0 && is_link_local(address)) {
      out += '%';
      append_number(out, interface_index);
    }
    out += ']';
  }
  out += ':';
  append_number(out, port);
}

// Pads the field begun at `start` to `width`.
void pad_to(std::string& out, size_t start, size_t width) {
  if (out.size() - start < width) out.append(width - (out.size() - start), ' ');
}

}  // namespace

bool shows_no_peer(const SocketRecord& socket) {
  constexpr std::uint8_t kKernelEstablished = 1;
  return socket.transport == Transport::udp && socket.state != kKernelEstablished;
}

void append_netstat_line(std::string& out, const SocketRecord& socket) {
  const bool udp = socket.transport == Transport::udp;
  // "  %-5s  %-21s  %-21s  %-16s": each field is followed by its two blanks
  // even where it is wider.
  out += udp ? "  UDP    " : "  TCP    ";
  size_t start = out.size();
  append_endpoint(out, socket.family, socket.local_address, socket.local_port,
                  socket.interface_index);
  pad_to(out, start, 21);
  out += "  ";
  start = out.size();
  if (shows_no_peer(socket)) {
    out += "*:*";
  } else {
    append_endpoint(out, socket.family, socket.remote_address, socket.remote_port,
                    socket.interface_index);
  }
  pad_to(out, start, 21);
  out += "  ";
  start = out.size();
  if (!udp) out += windows_state_name(socket.state);
  pad_to(out, start, 16);
}

std::string format_netstat_line(const SocketRecord& socket) {
  std::string line;
  append_netstat_line(line, socket);
  return line;
}

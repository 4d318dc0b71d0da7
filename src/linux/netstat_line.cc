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
      "UNKNOWN",      "ESTABLISHED", "SYN_SENT",   "SYN_RECEIVED", "FIN_WAIT_1",
      "FIN_WAIT_2",   "TIME_WAIT",   "CLOSED",     "CLOSE_WAIT",   "LAST_ACK",
      "LISTENING",    "CLOSING",     "SYN_RECEIVED",  // NEW_SYN_RECV: a request socket
  };
  return kernel_state < std::size(names) ? names[kernel_state] : "UNKNOWN";
}

// An unconnected UDP socket has no peer at all, where TCP shows a zero one.
bool shows_no_peer(const SocketRecord& socket) {
  constexpr std::uint8_t kKernelEstablished = 1;
  return socket.transport == Transport::udp && socket.state != kKernelEstablished;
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

std::vector<std::array<std::uint32_t, 2>> numbers_starting_with(std::string_view digits,
                                                                std::uint32_t highest) {
  std::vector<std::array<std::uint32_t, 2>> ranges;
  if (digits.empty() || digits.size() > std::to_string(highest).size()) return ranges;
  const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
  if (digits[0] == '0') {
    if (digits.size() == 1) ranges.push_back({0, 0});
    return ranges;
  }
  for (std::uint64_t scale = 1; value * scale <= highest; scale *= 10) {
    ranges.push_back({static_cast<std::uint32_t>(value * scale),
                      static_cast<std::uint32_t>(std::min<std::uint64_t>((value + 1) * scale - 1, highest))});
  }
  return ranges;
}

LineMatcher::LineMatcher(std::string search_text) : search_text_(std::move(search_text)) {
  if (search_text_.size() < 2 || search_text_[0] != ':') return;
  const std::string_view digits = std::string_view(search_text_).substr(1);
  by_numbers_ = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (by_numbers_) port_ranges_ = numbers_starting_with(digits, 65535);
}

bool LineMatcher::port_matches(std::uint16_t port) const {
  return std::any_of(port_ranges_.begin(), port_ranges_.end(),
                     [port](const auto& range) { return port >= range[0] && port <= range[1]; });
}

bool LineMatcher::endpoint_matches(int family, const std::array<std::uint8_t, 16>& address,
                                   std::uint16_t port, AddressMemo& memo) {
  if (port_matches(port)) return true;
  if (family != AF_INET6) return false;  // a dotted quad holds no colon
  if (!memo.known || memo.address != address) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    memo = {address, true, std::string_view(text).find(search_text_) != std::string_view::npos};
  }
  return memo.matches;
}

bool LineMatcher::matches(const SocketRecord& socket) {
  if (!by_numbers_) return format_netstat_line(socket).find(search_text_) != std::string::npos;
  return endpoint_matches(socket.family, socket.local_address, socket.local_port, local_) ||
         (!shows_no_peer(socket) &&
          endpoint_matches(socket.family, socket.remote_address, socket.remote_port, remote_));
}

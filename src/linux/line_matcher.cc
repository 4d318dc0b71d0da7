/*
 * Turns a colon-and-digits search into port ranges once, then tests each socket's ports against
 * them, rendering an IPv6 address only when its port misses. Matching updates the memos, so one
 * matcher must not be shared between threads without a lock.
 */
#include "line_matcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "decimal_prefixes.h"
#include "netstat_line.h"

LineMatcher::LineMatcher(std::string search_text) : search_text_(std::move(search_text)) {
  // A lone colon stays a text search: all_of holds for no digits, yet they give no ranges.
  if (search_text_.size() < 2 || search_text_[0] != ':') return;
  const std::string_view digits = std::string_view(search_text_).substr(1);
  by_numbers_ =
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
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
  // The memo leaves the port out: ":80" is found in 2001:db8::8080 whatever port follows.
  if (!memo.known || memo.address != address) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    memo = {address, true, std::string_view(text).find(search_text_) != std::string_view::npos};
  }
  return memo.matches;
}

bool LineMatcher::matches(const SocketRecord& socket) {
  if (!by_numbers_) return format_netstat_line(socket).find(search_text_) != std::string::npos;
  // Without a peer the line shows "*:*", so a zero remote port must not match ":0".
  return endpoint_matches(socket.family, socket.local_address, socket.local_port, local_) ||
         (!shows_no_peer(socket) &&
          endpoint_matches(socket.family, socket.remote_address, socket.remote_port, remote_));
}

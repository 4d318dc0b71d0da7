#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "socket_record.h"

// Whether a socket's line contains the search text, as the same test on
// format_netstat_line() would say, but decided from the numbers: a colon in
// the line is followed by a port or, inside an IPv6 address, by a group (a
// zone's digits follow a "%"), so only IPv6 addresses need to become text,
// each once while it repeats.
// Texts other than a colon and digits are tested on the laid-out line.
class LineMatcher {
 public:
  explicit LineMatcher(std::string search_text);
  bool matches(const SocketRecord& socket);

 private:
  // The last address seen on one side, and whether its text matched.
  struct AddressMemo {
    std::array<std::uint8_t, 16> address{};
    bool known = false;
    bool matches = false;
  };
  bool endpoint_matches(int family, const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                        AddressMemo& memo);
  bool port_matches(std::uint16_t port) const;

  std::string search_text_;
  bool by_numbers_ = false;
  // The ports whose decimal text starts with the digits, as closed ranges.
  std::vector<std::array<std::uint32_t, 2>> port_ranges_;
  AddressMemo local_, remote_;
};

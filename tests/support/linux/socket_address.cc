#include "socket_address.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

std::array<std::uint8_t, 16> address(int family, const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(family, text, bytes.data()), 1) << text;
  return bytes;
}

#pragma once

#include <array>
#include <cstdint>

// The bytes of a numeric address of `family`, as a SocketRecord holds them.
std::array<std::uint8_t, 16> address(int family, const char* text);

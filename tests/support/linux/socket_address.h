#pragma once

#include <array>
#include <cstdint>

#include "linux/socket_record.h"

// The bytes of a numeric address of `family`, as a SocketRecord holds them.
std::array<std::uint8_t, 16> address(int family, const char* text);

// A socket of these addresses, ports and kernel state, on no interface.
SocketRecord record(Transport transport, int family, const char* local, std::uint16_t local_port,
                    const char* remote, std::uint16_t remote_port, std::uint8_t state);
// The same socket bound to an interface.
SocketRecord on_interface(SocketRecord socket, std::uint32_t interface_index);

/*
 * Checks the UDP bind probe by the text it writes, for a free port, a held port, numbers out of
 * range and both ends of the range. The tests for free and held ports first take a real port
 * through a holder object, then probe that same number with the holder either released or still
 * bound.
 */
#include "bind_probe.h"

#include <gtest/gtest.h>

#include <climits>
#include <regex>
#include <string>

#include "captured_file.h"
#include "udp_socket.h"
#ifdef __linux__
#include "network_namespace.h"
#endif

namespace {

std::string probe_output(int port) {
  CapturedFile out;
  probe_udp_bind(port, out.get());
  return out.contents();
}

// A UDP socket the test holds on the any-address, on some port it could take.
class HeldUdpPort {
 public:
  HeldUdpPort() {
    udp_socket::start_library();
    socket_ = udp_socket::open_ipv4();
    for (int candidate = 47000; candidate < 48000; ++candidate) {
      if (udp_socket::bind_to_any_address(socket_, static_cast<std::uint16_t>(candidate)) == 0) {
        port_ = candidate;
        return;
      }
    }
    ADD_FAILURE() << "no port could be held";
  }
  ~HeldUdpPort() { release(); }

  int port() const { return port_; }
  // The handle doubles as the flag: when a test calls this and the destructor calls it again, the
  // socket is closed and the library stopped just once. port_ is kept, so port() still answers
  // afterwards.
  void release() {
    if (socket_ == udp_socket::invalid_handle) return;
    udp_socket::close(socket_);
    socket_ = udp_socket::invalid_handle;
    udp_socket::stop_library();
  }

 private:
  udp_socket::handle socket_;
  int port_ = 0;
};

TEST(ProbeUdpBind, BindsAFreePortAndLetsItGo) {
#ifdef __linux__
  // Nobody else may take the port between the test's release and the probe.
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
#endif
  HeldUdpPort held;
  held.release();
  const std::string expected = "bind 0, port:" + std::to_string(held.port()) + "\nno error\n";
  EXPECT_EQ(probe_output(held.port()), expected);
  EXPECT_EQ(probe_output(held.port()), expected) << "the first probe kept the port";
}

TEST(ProbeUdpBind, ReportsAPortAnotherSocketHoldsAsInUse) {
  HeldUdpPort held;
  EXPECT_EQ(probe_output(held.port()),
            "bind -1, port:" + std::to_string(held.port()) + "\nWSAGetLastError: 10048\n");
}

class ProbeRange : public testing::TestWithParam<int> {};

TEST_P(ProbeRange, RejectsPortsOutsideOneTo65535) {
  EXPECT_EQ(probe_output(GetParam()), "input error\n");
}

// 131072 + 80 is 131152, whose low 16 bits are 80: cut to 16 bits without a range check, it would
// pass for port 80.
INSTANTIATE_TEST_SUITE_P(OutOfRange, ProbeRange,
                         testing::Values(0, -1, -65535, 65536, 131072 + 80, INT_MIN, INT_MAX));

class ProbeRangeEdge : public testing::TestWithParam<int> {};

TEST_P(ProbeRangeEdge, BindsAtTheEdgesOfTheRange) {
  // Whether the bind succeeds depends on the machine; that it is tried does not.
  const std::string port = std::to_string(GetParam());
  // regex_match needs the whole output to fit, so "no error" goes only with result 0 and an error
  // code only with -1.
  const std::regex report("bind (0, port:" + port + "\nno error|-1, port:" + port +
                          "\nWSAGetLastError: [0-9]+)\n");
  EXPECT_TRUE(std::regex_match(probe_output(GetParam()), report)) << probe_output(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Edges, ProbeRangeEdge, testing::Values(1, 65535));

}  // namespace

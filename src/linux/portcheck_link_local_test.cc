// The real binary on link-local sockets: each address of fe80::/10 shows its
// zone where the kernel tells the socket's interface, and no search matches
// the zone's digits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "held_sockets.h"
#include "network_namespace.h"
#include "portcheck_answer.h"

namespace {

ChildResult run_portcheck(const std::string& input, ChildOptions options = {}) {
  return run_portcheck_checked(PORTCHECK_BINARY, input, std::move(options));
}

// Sockets on link-local addresses, both ends of a veth pair in a network
// namespace of our own: a listener on fe80::1 of the first interface, a
// connection to it on that interface, one from fe80::2 of the second across
// the link, and a UDP socket on fe80::2. Ephemeral ports all start with 4,
// and the listener's with 5, so which search finds which line is known.
class PortcheckLinkLocal : public testing::TestWithParam<std::string> {
 protected:
  static constexpr std::uint16_t kPort = 50123;

  void SetUp() override {
    if (std::system("command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs ip (iproute2)";
    if (!enter_network_of_our_own()) GTEST_SKIP() << "needs a network namespace of its own";
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "40000 49999\n";
    ASSERT_EQ(std::system("ip link add pc0 type veth peer name pc1 && ip link set pc0 up && "
                          "ip link set pc1 up && ip addr add fe80::1/64 dev pc0 nodad && "
                          "ip addr add fe80::2/64 dev pc1 nodad"),
              0);
    const unsigned first = if_nametoindex("pc0"), second = if_nametoindex("pc1");
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    listener_ = link_local_socket(SOCK_STREAM, "fe80::1", kPort, first);
    ASSERT_EQ(listen(listener_.get(), 8), 0) << std::strerror(errno);
    near_ = connect_to_listener(link_local_socket(SOCK_STREAM, nullptr, 0, 0), first);
    across_ = connect_to_listener(link_local_socket(SOCK_STREAM, "fe80::2", 0, second), second);
    udp_ = link_local_socket(SOCK_DGRAM, "fe80::2", kPort, second);

    const std::string one = "fe80::1%" + std::to_string(first);
    const std::string two = "fe80::2%" + std::to_string(second);
    const std::string one_seen_across = "fe80::1%" + std::to_string(second);
    const std::string two_seen_here = "fe80::2%" + std::to_string(first);
    const auto at = [](const std::string& address, int port) {
      return endpoint(AF_INET6, address.c_str(), port);
    };
    sockets_ = {{"TCP", at(one, kPort), "[::]:0", "LISTENING"},
                {"TCP", at(one, near_.port), at(one, kPort), "ESTABLISHED"},
                {"TCP", at(one, kPort), at(one, near_.port), "ESTABLISHED"},
                {"TCP", at(two, across_.port), at(one_seen_across, kPort), "ESTABLISHED"},
                {"TCP", at(one, kPort), at(two_seen_here, across_.port), "ESTABLISHED"},
                {"UDP", at(two, kPort), "*:*", ""}};
  }

  struct Socket {
    const char* protocol;
    std::string local, remote;
    const char* state;

    std::string shown(bool with_zones) const {
      return line(protocol, with_zones ? local : without_zone(local),
                  with_zones ? remote : without_zone(remote), state, our_pid);
    }
  };

  static std::string without_zone(std::string address) {
    const size_t zone = address.find('%');
    if (zone != std::string::npos) address.erase(zone, address.find(']') - zone);
    return address;
  }

  // The lines of the sockets whose line without zones holds the search text.
  std::vector<std::string> expected_lines(bool with_zones) const {
    std::vector<std::string> expected;
    for (const Socket& socket : sockets_) {
      if (socket.shown(false).find(":" + GetParam()) != std::string::npos) {
        expected.push_back(socket.shown(with_zones));
      }
    }
    return sorted(expected);
  }

  struct Connection {
    OpenFd client, server;
    std::uint16_t port = 0;
  };

  // On fe80::1 of `interface_index`, from `client`, which is bound there.
  Connection connect_to_listener(OpenFd client, unsigned interface_index) {
    const sockaddr_in6 listener = link_local_address("fe80::1", kPort, interface_index);
    if (connect(client.get(), reinterpret_cast<const sockaddr*>(&listener), sizeof listener) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    Connection connection;
    connection.server = OpenFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    connection.port = local_port_of(client.get());
    connection.client = std::move(client);
    return connection;
  }

  static sockaddr_in6 link_local_address(const char* text, std::uint16_t port, unsigned index) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &address.sin6_addr);
    address.sin6_scope_id = index;
    return address;
  }

  // Bound to `text` on `interface_index`; left unbound without `text`.
  static OpenFd link_local_socket(int type, const char* text, std::uint16_t port, unsigned index) {
    OpenFd fd(socket(AF_INET6, type | SOCK_CLOEXEC, 0));
    const sockaddr_in6 address = link_local_address(text ? text : "::", port, index);
    if (text && bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "bind to [" << text << "%" << index << "]:" << port << ": "
                    << std::strerror(errno);
    }
    return fd;
  }

  // The table lines among `shown`, leaving out the probe's.
  static std::vector<std::string> table_lines(const std::vector<std::string>& shown) {
    std::vector<std::string> kept;
    for (const std::string& each : shown) {
      if (each.starts_with("  ")) kept.push_back(each);
    }
    return sorted(kept);
  }

  OpenFd listener_, udp_;
  Connection near_, across_;
  std::vector<Socket> sockets_;
};

TEST_P(PortcheckLinkLocal, ShowsEachZoneByNetlinkNoneFromProcAndMatchesAsWithout) {
  const std::string input = GetParam() + "\n";
  EXPECT_EQ(table_lines(answer_lines(run_portcheck(input).output)), expected_lines(true));
  ChildOptions from_proc;
  from_proc.refuse_netlink = true;
  EXPECT_EQ(table_lines(answer_lines(run_portcheck(input, from_proc).output)),
            expected_lines(false))
      << "from /proc";
}

// The listener's port and its first digits; each interface index, which
// only a zone holds, ":2" also in the address fe80::2; a group of both
// addresses; and the ephemeral ports.
INSTANTIATE_TEST_SUITE_P(Searches, PortcheckLinkLocal,
                         testing::Values("50123", "501", "2", "3", "1", "4"),
                         [](const auto& info) { return "Colon" + info.param; });

}  // namespace

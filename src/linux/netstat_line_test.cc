#include "netstat_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "socket_address.h"

namespace {

SocketRecord record(Transport transport, int family, const char* local, std::uint16_t local_port,
                    const char* remote, std::uint16_t remote_port, std::uint8_t state) {
  SocketRecord socket;
  socket.transport = transport;
  socket.family = family;
  socket.local_address = address(family, local);
  socket.local_port = local_port;
  socket.remote_address = address(family, remote);
  socket.remote_port = remote_port;
  socket.state = state;
  return socket;
}

SocketRecord on_interface(SocketRecord socket, std::uint32_t interface_index) {
  socket.interface_index = interface_index;
  return socket;
}

struct LineCase {
  SocketRecord socket;
  const char* owner;
  const char* line;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }

class NetstatLine : public testing::TestWithParam<LineCase> {};

TEST_P(NetstatLine, LaysOutTheColumnsOfWindowsNetstat) {
  EXPECT_EQ(format_netstat_line(GetParam().socket) + GetParam().owner, GetParam().line);
}

constexpr auto tcp = Transport::tcp;
constexpr auto udp = Transport::udp;

INSTANTIATE_TEST_SUITE_P(
    Cases, NetstatLine,
    testing::Values(
        LineCase{record(tcp, AF_INET, "0.0.0.0", 135, "0.0.0.0", 0, 10), "1052",
                 "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1052"},
        LineCase{record(tcp, AF_INET6, "::1", 631, "::", 0, 10), "812",
                 "  TCP    [::1]:631              [::]:0                 LISTENING       812"},
        LineCase{record(udp, AF_INET, "0.0.0.0", 5353, "0.0.0.0", 0, 7), "1608",
                 "  UDP    0.0.0.0:5353           *:*                                    1608"},
        LineCase{record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), "-",
                 "  UDP    [fe80::1]:546          *:*                                    -"},
        // A connected UDP socket shows its peer.
        LineCase{record(udp, AF_INET, "10.0.0.5", 40000, "10.0.0.1", 53, 1), "77",
                 "  UDP    10.0.0.5:40000         10.0.0.1:53                            77"},
        LineCase{record(tcp, AF_INET, "127.0.0.1", 5432, "127.0.0.1", 51000, 1), "9",
                 "  TCP    127.0.0.1:5432         127.0.0.1:51000        ESTABLISHED     9"},
        LineCase{record(tcp, AF_INET, "192.168.1.2", 50000, "93.184.216.34", 443, 6), "0",
                 "  TCP    192.168.1.2:50000      93.184.216.34:443      TIME_WAIT       0"},
        // The widest IPv4 endpoint fills its field.
        LineCase{record(tcp, AF_INET, "255.255.255.255", 65535, "10.200.30.4", 60001, 11), "3",
                 "  TCP    255.255.255.255:65535  10.200.30.4:60001      CLOSING         3"},
        // An address wider than its field is still followed by its two
        // blanks, and pushes the next field along.
        LineCase{record(tcp, AF_INET6, "2001:db8::8a2e:370:7334", 49718, "2001:db8::1", 443, 1),
                 "5432",
                 "  TCP    [2001:db8::8a2e:370:7334]:49718  [2001:db8::1]:443      ESTABLISHED     5432"},
        LineCase{record(tcp, AF_INET6, "2001:db8:85a3::8a2e:370:7334", 65535, "2001:db8::2", 22, 8),
                 "4242",
                 "  TCP    [2001:db8:85a3::8a2e:370:7334]:65535  [2001:db8::2]:22       CLOSE_WAIT      "
                 "4242"},
        LineCase{record(tcp, AF_INET6, "::ffff:127.0.0.1", 23503, "::ffff:127.0.0.1", 57388, 1),
                 "26813",
                 "  TCP    [::ffff:127.0.0.1]:23503  [::ffff:127.0.0.1]:57388  ESTABLISHED     26813"},
        LineCase{record(tcp, AF_INET6, "::ffff:127.0.0.1", 80, "::ffff:127.0.0.1", 40001, 3), "0",
                 "  TCP    [::ffff:127.0.0.1]:80  [::ffff:127.0.0.1]:40001  SYN_RECEIVED    0"},
        // 21 characters fill the field; 22 take a blank more.
        LineCase{record(tcp, AF_INET6, "2001:db8::1234", 5000, "2001:db8::1234", 50000, 1), "1",
                 "  TCP    [2001:db8::1234]:5000  [2001:db8::1234]:50000  ESTABLISHED     1"},
        LineCase{record(udp, AF_INET6, "2001:db8::1234", 50000, "::", 0, 7), "2",
                 "  UDP    [2001:db8::1234]:50000  *:*                                    2"},
        // A link-local address carries its zone where the interface is known.
        LineCase{on_interface(record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), 3), "700",
                 "  UDP    [fe80::1%3]:546        *:*                                    700"},
        LineCase{on_interface(record(tcp, AF_INET6, "fe80::1", 23501, "fe80::2", 40000, 1), 12), "8",
                 "  TCP    [fe80::1%12]:23501     [fe80::2%12]:40000     ESTABLISHED     8"},
        LineCase{on_interface(record(tcp, AF_INET6, "febf::1", 22, "2001:db8::2", 40000, 1), 2), "8",
                 "  TCP    [febf::1%2]:22         [2001:db8::2]:40000    ESTABLISHED     8"},
        LineCase{on_interface(record(tcp, AF_INET6, "2001:db8::1", 22, "fe80::2", 40000, 1), 4), "8",
                 "  TCP    [2001:db8::1]:22       [fe80::2%4]:40000      ESTABLISHED     8"},
        // Outside fe80::/10, or on an interface not known, no zone.
        LineCase{on_interface(record(tcp, AF_INET6, "fec0::1", 22, "fe7f::2", 40000, 1), 2), "8",
                 "  TCP    [fec0::1]:22           [fe7f::2]:40000        ESTABLISHED     8"},
        LineCase{on_interface(record(tcp, AF_INET, "10.0.0.1", 22, "10.0.0.2", 40000, 1), 2), "8",
                 "  TCP    10.0.0.1:22            10.0.0.2:40000         ESTABLISHED     8"},
        LineCase{record(tcp, AF_INET6, "fe80::1", 22, "fe80::2", 40000, 1), "8",
                 "  TCP    [fe80::1]:22           [fe80::2]:40000        ESTABLISHED     8"},
        // The widest address there is, with the widest zone.
        LineCase{on_interface(record(udp, AF_INET6, "febf:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
                                     65535, "::", 0, 7),
                              4294967295u),
                 "9",
                 "  UDP    [febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535  *:*      "
                 "                              9"}));

// The matcher against the plain-text search on the laid-out line, which is
// what it stands in for.
struct MatchCase {
  SocketRecord socket;
  const char* search_text;
  bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << '"' << c.search_text << "\" in \"" << format_netstat_line(c.socket) << '"';
}

class LineMatcherCase : public testing::TestWithParam<MatchCase> {};

TEST_P(LineMatcherCase, AgreesWithTheLaidOutLine) {
  const MatchCase& c = GetParam();
  ASSERT_EQ(format_netstat_line(c.socket).find(c.search_text) != std::string::npos, c.matches);
  LineMatcher matcher(c.search_text);
  EXPECT_EQ(matcher.matches(c.socket), c.matches);
  EXPECT_EQ(matcher.matches(c.socket), c.matches) << "the second time, from its memo";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineMatcherCase,
    testing::Values(
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 8080, "0.0.0.0", 0, 10), ":80", true},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 8080, "0.0.0.0", 0, 10), ":8080", true},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 8080, "0.0.0.0", 0, 10), ":808080", false},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 1080, "0.0.0.0", 0, 10), ":80", false},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 5432, "127.0.0.1", 51000, 1), ":51", true},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 5432, "0.0.0.0", 0, 10), ":0", true},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 5432, "0.0.0.0", 0, 10), ":00", false},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 5432, "0.0.0.0", 0, 10), ":05432", false},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 5432, "0.0.0.0", 0, 10), ":-5", false},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 65535, "0.0.0.0", 0, 10), ":65535", true},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 65535, "0.0.0.0", 0, 10), ":65536", false},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 1, "0.0.0.0", 0, 10), ":1", true},
        // An unconnected UDP socket's peer is "*:*", whatever its numbers.
        MatchCase{record(udp, AF_INET, "0.0.0.0", 5353, "0.0.0.0", 0, 7), ":0", false},
        MatchCase{record(udp, AF_INET, "10.0.0.5", 40000, "10.0.0.1", 53, 1), ":53", true},
        // Inside IPv6 addresses, colons are followed by groups and quads.
        MatchCase{record(tcp, AF_INET6, "::1", 631, "::", 0, 10), ":1", true},
        MatchCase{record(tcp, AF_INET6, "::1", 631, "::", 0, 10), ":12", false},
        MatchCase{record(udp, AF_INET6, "fe80::1234:5", 546, "::", 0, 7), ":123", true},
        MatchCase{record(udp, AF_INET6, "fe80::1234:5", 546, "::", 0, 7), ":80", false},
        MatchCase{record(udp, AF_INET6, "2001:db8::7", 546, "::", 0, 7), ":2001", false},
        MatchCase{record(tcp, AF_INET6, "::ffff:127.0.0.1", 80, "::", 0, 10), ":127", true},
        MatchCase{record(tcp, AF_INET6, "::ffff:127.0.0.1", 80, "::", 0, 10), ":1270", false},
        MatchCase{record(tcp, AF_INET6, "::", 22, "2001:db8::99", 4000, 1), ":99", true},
        MatchCase{record(tcp, AF_INET6, "2001:db8:85a3::8a2e:370:7334", 65535, "2001:db8::2", 22, 8),
                  ":370", true},
        // A zone's digits follow a "%", never a colon.
        MatchCase{on_interface(record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), 12), ":12", false},
        MatchCase{on_interface(record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), 12), ":1", true},
        MatchCase{on_interface(record(tcp, AF_INET6, "fe80::1", 80, "fe80::2", 4, 1), 80), ":4", true},
        MatchCase{on_interface(record(tcp, AF_INET6, "fe80::1", 8, "fe80::2", 4, 1), 80), ":80", false},
        // Not a colon and digits: tested on the line itself.
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 10), "LISTEN", true},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 10), ":", true},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 10), "", true},
        MatchCase{on_interface(record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), 12), "%12]", true},
        MatchCase{record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), "%", false},
        MatchCase{record(tcp, AF_INET6, "::ffff:127.0.0.1", 80, "::ffff:127.0.0.1", 4, 1), "80  [",
                  true}));

TEST(LineMatcher, RemembersEachSideApartAndForgetsAChangedAddress) {
  LineMatcher matcher(":12");
  EXPECT_TRUE(matcher.matches(record(tcp, AF_INET6, "fe80::12", 1, "::", 0, 10)));
  EXPECT_FALSE(matcher.matches(record(tcp, AF_INET6, "fe80::13", 1, "::", 0, 10)));
  EXPECT_TRUE(matcher.matches(record(tcp, AF_INET6, "::", 1, "fe80::12", 2, 1)));
  EXPECT_FALSE(matcher.matches(record(tcp, AF_INET6, "::", 1, "fe80::13", 2, 1)));
}

}  // namespace

/*
 * Compares whole formatted lines, blanks included, with literal text. Each row supplies a socket
 * and the owner text that a caller would append, and the single parameterized test joins the two
 * before comparing. The rows cover TCP and UDP, padded and overflowing address fields, several
 * kernel states, and the conditions under which an IPv6 address shows its zone. A change to a
 * field width or separator therefore fails many rows at once.
 */
#include "netstat_line.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "socket_address.h"

namespace {

struct LineCase {
  SocketRecord socket;
  // Appended as it stands, with no separator: the blanks before it come from padding the state to
  // 16, as in "LISTENING" followed by seven blanks. It is text, so that a row can also use "-" in
  // place of a number.
  const char* owner;
  // The full expected line including the owner, so the blanks inside the literal count.
  const char* line;
};

// Names a failing row by its expected line; without this GoogleTest would print the raw bytes of
// the struct.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.line; }

class NetstatLine : public testing::TestWithParam<LineCase> {};

TEST_P(NetstatLine, LaysOutTheColumnsOfWindowsNetstat) {
  // The left side is a std::string, so this compares characters and not pointers.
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
                 "  TCP    [2001:db8::8a2e:370:7334]:49718  [2001:db8::1]:443      ESTABLISHED     "
                 "5432"},
        LineCase{
            record(tcp, AF_INET6, "2001:db8:85a3::8a2e:370:7334", 65535, "2001:db8::2", 22, 8),
            "4242",
            "  TCP    [2001:db8:85a3::8a2e:370:7334]:65535  [2001:db8::2]:22       CLOSE_WAIT      "
            "4242"},
        LineCase{
            record(tcp, AF_INET6, "::ffff:127.0.0.1", 23503, "::ffff:127.0.0.1", 57388, 1), "26813",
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
        LineCase{on_interface(record(tcp, AF_INET6, "fe80::1", 23501, "fe80::2", 40000, 1), 12),
                 "8", "  TCP    [fe80::1%12]:23501     [fe80::2%12]:40000     ESTABLISHED     8"},
        LineCase{on_interface(record(tcp, AF_INET6, "febf::1", 22, "2001:db8::2", 40000, 1), 2),
                 "8", "  TCP    [febf::1%2]:22         [2001:db8::2]:40000    ESTABLISHED     8"},
        LineCase{on_interface(record(tcp, AF_INET6, "2001:db8::1", 22, "fe80::2", 40000, 1), 4),
                 "8", "  TCP    [2001:db8::1]:22       [fe80::2%4]:40000      ESTABLISHED     8"},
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

}  // namespace

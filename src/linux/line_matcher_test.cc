/*
 * Checks the matcher against a plain search of the formatted line, using sockets built from
 * literal addresses, ports and kernel state numbers. The table-driven test gives each row its own
 * matcher and asks it twice, so an answer must survive the first call's changes to the memos. A
 * separate test keeps one matcher across several sockets, where an answer left over from another
 * address or from the other side would show up as a wrong result.
 */
#include "line_matcher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "netstat_line.h"
#include "socket_address.h"

namespace {

constexpr auto tcp = Transport::tcp;
constexpr auto udp = Transport::udp;

// The matcher against the plain-text search on the laid-out line, which is
// what it stands in for.
struct MatchCase {
  SocketRecord socket;
  const char* search_text;
  // The answer expected of both the plain search and the matcher. An empty search text is found at
  // position 0 of any line, so its row expects true.
  bool matches;
};

// GoogleTest finds this by argument-dependent lookup and names a failing row by its search text
// and line, instead of dumping the bytes of the struct.
void PrintTo(const MatchCase& c, std::ostream* os) {
  *os << '"' << c.search_text << "\" in \"" << format_netstat_line(c.socket) << '"';
}

class LineMatcherCase : public testing::TestWithParam<MatchCase> {};

TEST_P(LineMatcherCase, AgreesWithTheLaidOutLine) {
  const MatchCase& c = GetParam();
  // The row itself is checked first: if the formatted line disagrees with the expected answer, the
  // test stops here, and the matcher is not blamed for a wrong row.
  ASSERT_EQ(format_netstat_line(c.socket).find(c.search_text) != std::string::npos, c.matches);
  LineMatcher matcher(c.search_text);
  EXPECT_EQ(matcher.matches(c.socket), c.matches);
  // Only an IPv6 row whose ports do not decide the answer reaches a memo; for the others this
  // shows that a repeated call changes nothing.
  EXPECT_EQ(matcher.matches(c.socket), c.matches) << "the second time, from its memo";
}

// The last number of a record is the kernel's TCP state: 10 is listening, 1 established. For UDP
// anything but 1 makes the peer "*:*". As an example of the ranges, ":80" covers 80, 800-809 and
// 8000-8099, so port 8080 matches and 1080 does not.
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
        MatchCase{
            record(tcp, AF_INET6, "2001:db8:85a3::8a2e:370:7334", 65535, "2001:db8::2", 22, 8),
            ":370", true},
        // A zone's digits follow a "%", never a colon.
        MatchCase{on_interface(record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), 12), ":12",
                  false},
        MatchCase{on_interface(record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), 12), ":1", true},
        MatchCase{on_interface(record(tcp, AF_INET6, "fe80::1", 80, "fe80::2", 4, 1), 80), ":4",
                  true},
        MatchCase{on_interface(record(tcp, AF_INET6, "fe80::1", 8, "fe80::2", 4, 1), 80), ":80",
                  false},
        // Not a colon and digits: tested on the line itself.
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 10), "LISTEN", true},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 10), ":", true},
        MatchCase{record(tcp, AF_INET, "127.0.0.1", 80, "0.0.0.0", 0, 10), "", true},
        MatchCase{on_interface(record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), 12), "%12]",
                  true},
        MatchCase{record(udp, AF_INET6, "fe80::1", 546, "::", 0, 7), "%", false},
        MatchCase{record(tcp, AF_INET6, "::ffff:127.0.0.1", 80, "::ffff:127.0.0.1", 4, 1), "80  [",
                  true}));

TEST(LineMatcher, RemembersEachSideApartAndForgetsAChangedAddress) {
  LineMatcher matcher(":12");
  // Ports 1 and 0 lie outside the ranges for 12, so the address text must decide. The local side
  // matches, and the remote side is not looked at.
  EXPECT_TRUE(matcher.matches(record(tcp, AF_INET6, "fe80::12", 1, "::", 0, 10)));
  EXPECT_FALSE(matcher.matches(record(tcp, AF_INET6, "fe80::13", 1, "::", 0, 10)));
  // The remote memo holds "::" with no match from the call before, so the new remote address must
  // replace it for this to be true.
  EXPECT_TRUE(matcher.matches(record(tcp, AF_INET6, "::", 1, "fe80::12", 2, 1)));
  // The local "::" is now answered from its memo, while the remote side must drop its remembered
  // match.
  EXPECT_FALSE(matcher.matches(record(tcp, AF_INET6, "::", 1, "fe80::13", 2, 1)));
}

}  // namespace

// The /proc/net listing's parser on lines in the kernel's format, made up here.
#include "proc_net_listing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "socket_address.h"

namespace {

// The tests rely on the order of kSocketTables: the first two must be TCP over IPv4, then IPv6,
// since the table's family decides whether the parser wants 8 or 32 address digits.
const SocketTable& tcp4 = kSocketTables[0];
const SocketTable& tcp6 = kSocketTables[1];

TEST(ParseProcNetLine, ReadsATcpListener) {
  const auto socket = parse_proc_net_line(
      "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "52114 1 0000000000000000 100 0 0 10 0\n",
      tcp4);
  ASSERT_TRUE(socket);
  EXPECT_EQ(socket->transport, Transport::tcp);
  EXPECT_EQ(socket->family, AF_INET);
  // The digits parse to the number 0x0100007F, whose bytes in little-endian memory are 7F 00 00
  // 01, so this expectation holds on such machines.
  EXPECT_EQ(socket->local_address, address(AF_INET, "127.0.0.1"));
  // Ports are hexadecimal but not byte-swapped: 0x0CEA is 3306.
  EXPECT_EQ(socket->local_port, 3306);
  EXPECT_EQ(socket->remote_address, address(AF_INET, "0.0.0.0"));
  EXPECT_EQ(socket->remote_port, 0);
  EXPECT_EQ(socket->state, 10);
  EXPECT_EQ(socket->inode, 52114u);
}

TEST(ParseProcNetLine, ReadsAnIpv6Connection) {
  const auto socket = parse_proc_net_line(
      "  12: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:C350 01 "
      "00000000:00000000 00:00000000 00000000     0        0 4294967295 1 0 20 4 30 10 -1\n",
      tcp6);
  ASSERT_TRUE(socket);
  // Each group of eight digits is converted by itself: three are zero, and 01000000 is stored as
  // 00 00 00 01.
  EXPECT_EQ(socket->local_address, address(AF_INET6, "::1"));
  EXPECT_EQ(socket->local_port, 8080);
  EXPECT_EQ(socket->remote_address, address(AF_INET6, "::1"));
  EXPECT_EQ(socket->remote_port, 50000);
  EXPECT_EQ(socket->state, 1);
  // The largest 32-bit value, in decimal unlike the other fields; a signed 32-bit inode would
  // overflow and reject the line.
  EXPECT_EQ(socket->inode, 4294967295u);
}

class ParseProcNetLineRejects : public testing::TestWithParam<const char*> {};

TEST_P(ParseProcNetLineRejects, LinesThatAreNoSocket) {
  EXPECT_FALSE(parse_proc_net_line(GetParam(), tcp4));
}

// The heading fails because "sl" has no final colon, while "0:" gets past that check and fails on
// its empty address. The line cut short fails at the empty inode, and the IPv6 address has 37
// characters where this table wants 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseProcNetLineRejects,
    testing::Values(
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout "
        "inode\n",
        "", "\n", "   0:",
        "   0: 0100007F:0CEA 00000000:0000 0A",                    // cut short
        "   0: 0100007F0CEA 00000000:0000 0A 0:0 0:0 0 0 0 1",     // no colon
        "   0: 0100007F:0CEAF 00000000:0000 0A 0:0 0:0 0 0 0 1",   // port too wide
        "   0: 0100G07F:0CEA 00000000:0000 0A 0:0 0:0 0 0 0 1",    // not hex
        "   0: 0100007F:0CEA 00000000:0000 0A 0:0 0:0 0 0 0 12x",  // inode not a number
        "   0: 00000000000000000000000001000000:1F90 00000000:0000 01 0:0 0:0 0 0 0 1"));  // v6

}  // namespace

// The sock_diag parser on dump buffers put together as the kernel sends them.
#include "sock_diag_messages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <span>
#include <vector>

#include "socket_address.h"

namespace {

// The three references pick tables by position, so the tests rely on the order of kSocketTables:
// entry 0 must be TCP over AF_INET, entry 1 must have family AF_INET6 and entry 2 family AF_INET.
const SocketTable& tcp4 = kSocketTables[0];
const SocketTable& tcp6 = kSocketTables[1];
const SocketTable& udp4 = kSocketTables[2];

// A netlink buffer put together the way the kernel sends a dump.
class DumpBuffer {
 public:
  // `type`: as the answer to a request by family, or to the older request
  // for TCP of any family.
  void add_socket(std::uint32_t sequence, std::uint8_t family, const char* local,
                  std::uint16_t port, std::uint8_t state, std::uint32_t inode,
                  std::uint16_t type = SOCK_DIAG_BY_FAMILY) {
    // Zeroed first, so whatever a test does not set, such as the remote end and the interface,
    // reaches the parser as 0.
    inet_diag_msg socket{};
    socket.idiag_family = family;
    socket.idiag_state = state;
    // Ports travel in network byte order and the parser turns them back with ntohs; state and
    // inode stay in host order.
    socket.id.idiag_sport = htons(port);
    inet_pton(family, local, socket.id.idiag_src);
    socket.idiag_inode = inode;
    add(sequence, type, &socket, sizeof socket);
  }
  // The end of the dump, carrying the dump's status: 0, or a negated errno.
  void add_done(std::uint32_t sequence, int status = 0) {
    add(sequence, NLMSG_DONE, &status, sizeof status);
  }
  void add_error(std::uint32_t sequence, int error) { add_error_code(sequence, -error); }
  // The error field as sent, the kernel's negated errno or any other value.
  void add_error_code(std::uint32_t sequence, int code) {
    // The status is the first field of nlmsgerr, where the parser reads it; the copy of the
    // request's header behind it stays zero.
    nlmsgerr failure{};
    failure.error = code;
    add(sequence, NLMSG_ERROR, &failure, sizeof failure);
  }
  std::span<const unsigned char> bytes() const { return bytes_; }
  // Lets a test cut the buffer short or write a message by hand, which add() cannot do.
  std::vector<unsigned char>& raw() { return bytes_; }

  // Appends one message. nlmsg_len counts header and payload without padding, while the buffer
  // grows by the aligned size, so the next header starts where the parser steps to: a 5-byte
  // payload gives a length of 21 in 24 bytes.
  void add(std::uint32_t sequence, std::uint16_t type, const void* payload, size_t size) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    // Kept as an offset, since the resize may move the bytes.
    const size_t start = bytes_.size();
    bytes_.resize(start + NLMSG_SPACE(size));
    std::memcpy(bytes_.data() + start, &header, sizeof header);
    // A message without payload passes a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (size > 0) std::memcpy(bytes_.data() + start + NLMSG_HDRLEN, payload, size);
  }

 private:
  std::vector<unsigned char> bytes_;
};

// Runs the parser once and collects what it hands over. Sockets visited before a failure stay in
// the result, so a test can check both them and `progress`.
std::vector<SocketRecord> parse(const DumpBuffer& buffer, std::uint32_t sequence,
                                DumpProgress& progress, const SocketTable& table = tcp4) {
  std::vector<SocketRecord> sockets;
  progress = parse_sock_diag_buffer(buffer.bytes(), sequence, table,
                                    [&](const SocketRecord& socket) { sockets.push_back(socket); });
  return sockets;
}

TEST(ParseSockDiagBuffer, HandsOverEachSocketUntilDone) {
  DumpBuffer buffer;
  buffer.add_socket(7, AF_INET, "127.0.0.1", 80, 10, 111);
  buffer.add_socket(6, AF_INET, "10.9.9.9", 99, 10, 999);  // an older request's answer
  buffer.add_socket(7, AF_INET, "0.0.0.0", 443, 1, 222);
  buffer.add_done(7);
  DumpProgress progress;
  const auto sockets = parse(buffer, 7, progress);
  EXPECT_EQ(progress.state, DumpProgress::done);
  ASSERT_EQ(sockets.size(), 2u);
  EXPECT_EQ(sockets[0].local_address, address(AF_INET, "127.0.0.1"));
  EXPECT_EQ(sockets[0].local_port, 80);
  EXPECT_EQ(sockets[0].state, 10);
  EXPECT_EQ(sockets[0].inode, 111u);
  EXPECT_EQ(sockets[0].transport, Transport::tcp);
  EXPECT_EQ(sockets[1].local_port, 443);
  EXPECT_EQ(sockets[1].inode, 222u);
}

TEST(ParseSockDiagBuffer, TakesTheInterfaceTheSocketIsBoundTo) {
  DumpBuffer buffer;
  // The last value is the highest of 32 bits, which would show an index that was narrowed or took
  // a sign on its way into the record.
  for (const std::uint32_t interface_index : {0u, 3u, 4294967295u}) {
    inet_diag_msg socket{};
    socket.idiag_family = AF_INET6;
    inet_pton(AF_INET6, "fe80::1", socket.id.idiag_src);
    socket.id.idiag_if = interface_index;
    buffer.add(5, SOCK_DIAG_BY_FAMILY, &socket, sizeof socket);
  }
  buffer.add_done(5);
  DumpProgress progress;
  const auto sockets = parse(buffer, 5, progress, tcp6);
  ASSERT_EQ(sockets.size(), 3u);
  EXPECT_EQ(sockets[0].interface_index, 0u);
  EXPECT_EQ(sockets[1].interface_index, 3u);
  EXPECT_EQ(sockets[2].interface_index, 4294967295u);
}

TEST(ParseSockDiagBuffer, TakesEachTablesFamilyFromOneDumpOfBoth) {
  DumpBuffer buffer;
  buffer.add_socket(2, AF_INET, "127.0.0.1", 80, 10, 1, TCPDIAG_GETSOCK);
  buffer.add_socket(2, AF_INET6, "::1", 443, 10, 2, TCPDIAG_GETSOCK);
  buffer.add_socket(2, AF_INET, "10.0.0.1", 22, 1, 3, TCPDIAG_GETSOCK);
  // Its family is AF_INET, so only the message type keeps inode 4 out of the IPv4 list.
  buffer.add_socket(2, AF_INET, "10.0.0.2", 23, 1, 4, 99);  // no socket message
  buffer.add_done(2);
  // The same bytes are parsed once per table: each run skips the other family's sockets and still
  // reaches the end of the dump.
  for (const SocketTable* table : {&tcp4, &tcp6}) {
    DumpProgress progress;
    std::vector<std::uint64_t> inodes;
    for (const SocketRecord& socket : parse(buffer, 2, progress, *table)) {
      EXPECT_EQ(socket.family, table->family);
      inodes.push_back(socket.inode);
    }
    EXPECT_EQ(progress.state, DumpProgress::done);
    const std::vector<std::uint64_t> expected =
        table == &tcp4 ? std::vector<std::uint64_t>{1, 3} : std::vector<std::uint64_t>{2};
    EXPECT_EQ(inodes, expected);
  }
}

TEST(ParseSockDiagBuffer, AsksForMoreWithoutTheEndOfTheDump) {
  DumpBuffer buffer;
  buffer.add_socket(1, AF_INET, "127.0.0.1", 80, 10, 1);
  DumpProgress progress;
  // The parser compares only the family, so the UDP table accepts this socket too; its transport
  // is taken from the table, not from the message.
  EXPECT_EQ(parse(buffer, 1, progress, udp4).size(), 1u);
  EXPECT_EQ(progress.state, DumpProgress::more);
}

TEST(ParseSockDiagBuffer, PassesOnTheKernelsRefusal) {
  DumpBuffer buffer;
  buffer.add_error(3, ENOENT);
  DumpProgress progress;
  EXPECT_TRUE(parse(buffer, 3, progress).empty());
  EXPECT_EQ(progress.state, DumpProgress::failed);
  EXPECT_EQ(progress.error, ENOENT);
}

class ParseSockDiagBufferErrorCode : public testing::TestWithParam<int> {};

TEST_P(ParseSockDiagBufferErrorCode, ThatIsNoNegatedErrnoFailsAsAProtocolError) {
  DumpBuffer buffer;
  buffer.add_error_code(3, GetParam());
  DumpProgress progress;
  EXPECT_TRUE(parse(buffer, 3, progress).empty());
  EXPECT_EQ(progress.state, DumpProgress::failed);
  EXPECT_EQ(progress.error, EPROTO);
}

// None is a negated errno from -4095 to -1: two are positive, -4096 is one past the range, and
// INT_MIN has no positive counterpart in an int, so the range must be checked before the sign is
// turned. Zero is left out because it is an acknowledgement, not a failure.
INSTANTIATE_TEST_SUITE_P(Codes, ParseSockDiagBufferErrorCode,
                         testing::Values(5, INT_MAX, INT_MIN, -4096));

struct DoneCase {
  const char* name;
  int status;  // as NLMSG_DONE carries it
  // The enum in DumpProgress has no name, so its type is taken from the member.
  decltype(DumpProgress::state) state;
  int error;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DoneCase; a failure then shows the case's name instead of its bytes.
void PrintTo(const DoneCase& c, std::ostream* os) { *os << c.name; }

class ParseSockDiagBufferDone : public testing::TestWithParam<DoneCase> {};

TEST_P(ParseSockDiagBufferDone, EndsTheDumpAsItsStatusSays) {
  const DoneCase& c = GetParam();
  DumpBuffer buffer;
  buffer.add_socket(4, AF_INET, "127.0.0.1", 80, 10, 1);
  buffer.add_done(4, c.status);
  buffer.add_socket(4, AF_INET, "127.0.0.1", 81, 10, 2);  // past the end
  DumpProgress progress;
  // One socket in every case: the one before the end is handed over even when the status then
  // reports a failure, and the one behind it is never reached.
  EXPECT_EQ(parse(buffer, 4, progress).size(), 1u);
  EXPECT_EQ(progress.state, c.state);
  EXPECT_EQ(progress.error, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ParseSockDiagBufferDone,
    testing::Values(DoneCase{"Complete", 0, DumpProgress::done, 0},
                    DoneCase{"OutOfMemory", -ENOMEM, DumpProgress::failed, ENOMEM},
                    DoneCase{"Interrupted", -EINTR, DumpProgress::failed, EINTR},
                    DoneCase{"Positive", 5, DumpProgress::failed, EPROTO},
                    DoneCase{"IntMin", INT_MIN, DumpProgress::failed, EPROTO},
                    DoneCase{"BeyondErrno", -4096, DumpProgress::failed, EPROTO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseSockDiagBuffer, RefusesADoneWithoutItsStatus) {
  DumpBuffer buffer;
  // The header alone is a valid message of 16 bytes, so it passes the length check and is refused
  // for lacking the 4 bytes of status.
  buffer.add(1, NLMSG_DONE, nullptr, 0);
  DumpProgress progress;
  parse(buffer, 1, progress);
  EXPECT_EQ(progress.state, DumpProgress::failed);
  EXPECT_EQ(progress.error, EPROTO);
}

TEST(ParseSockDiagBuffer, RefusesAMessageLongerThanTheBuffer) {
  DumpBuffer buffer;
  buffer.add_socket(1, AF_INET, "127.0.0.1", 80, 10, 1);
  // The header stays whole and still claims 88 bytes where only 80 are left, so the message is
  // refused before its payload is read.
  buffer.raw().resize(buffer.raw().size() - 8);
  DumpProgress progress;
  EXPECT_TRUE(parse(buffer, 1, progress).empty());
  EXPECT_EQ(progress.state, DumpProgress::failed);
  EXPECT_EQ(progress.error, EPROTO);
}

TEST(ParseSockDiagBuffer, RefusesASocketMessageTooShortForASocket) {
  DumpBuffer buffer;
  const std::uint32_t too_short = 8;
  // The message fits its buffer, 16 bytes of header and 8 of payload, but is too small for an
  // inet_diag_msg. The payload is zero, so a parser that looked at the family before the size
  // would skip the message and report `more`.
  buffer.raw().resize(NLMSG_SPACE(too_short));
  nlmsghdr header{};
  header.nlmsg_len = NLMSG_LENGTH(too_short);
  header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  header.nlmsg_seq = 1;
  std::memcpy(buffer.raw().data(), &header, sizeof header);
  DumpProgress progress;
  EXPECT_TRUE(parse(buffer, 1, progress).empty());
  EXPECT_EQ(progress.state, DumpProgress::failed);
}

}  // namespace

#include "sock_diag_dump.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "batch_cuts.h"
#include "sock_diag_messages.h"

namespace {

// The kernel's TCP states 1 (ESTABLISHED) to 12 (NEW_SYN_RECV). Newer
// kernels know a bound-only state past these, which /proc never lists.
constexpr std::uint32_t kTcpListedStates = (1u << 13) - 2;
constexpr std::uint32_t kAllStates = ~0u;
// The kernel fills each batch up to the longest read the socket has been
// offered, but to 32 KiB less its own overhead at most
// (SKB_WITH_OVERHEAD(32768) in netlink_recvmsg()), far fewer sockets than
// one busy port can have: a bigger buffer cannot take a slot in one batch.
constexpr size_t kReceiveBufferSize = 64 * 1024;
// More than a socket's message takes with the few attributes asked for
// (about 150 bytes here, more with MD5 keys).
constexpr size_t kRoomForAnySocket = 1024;
// The least the kernel fills a batch to: NLMSG_GOODSIZE with 4 KiB pages.
constexpr size_t kSmallestBatch = 4096 - 320;

constexpr std::uint8_t extension(int attribute) {
  return static_cast<std::uint8_t>(1u << (attribute - 1));
}
// Each later dump asks for more of each socket, which the parser passes
// over, so that its batches hold fewer sockets and break elsewhere than the
// first dump's did even where nothing moved. Five dumps at most: a cut left
// open by four more is one that every later batch size met exactly.
constexpr std::array<std::uint8_t, 4> kLaterExtensions = {
    extension(INET_DIAG_SKMEMINFO), extension(INET_DIAG_MEMINFO),
    extension(INET_DIAG_SKMEMINFO) | extension(INET_DIAG_MEMINFO),
    extension(INET_DIAG_MEMINFO) | extension(INET_DIAG_TOS)};

}  // namespace

SockDiagDump::SockDiagDump()
    : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
  if (fd_.get() < 0) {
    open_error_ = errno;
    return;
  }
  buffer_ = std::make_unique<unsigned char[]>(kReceiveBufferSize);
}

int SockDiagDump::dump(std::span<const DumpedTable> tables, std::span<const unsigned char> filter,
                       bool& delivered) {
  assert(tables.size() == 1 || tables.size() == 2);
  assert(open_error_ == 0);
  // One dump at a time: the socket and its buffer belong to the thread
  // that lists with this dump.
  [[maybe_unused]] const bool was_dumping = dumping_.exchange(true);
  assert(!was_dumping);
  struct EndOfDump {
    std::atomic<bool>& dumping;
    ~EndOfDump() { dumping = false; }
  } end_of_dump{dumping_};
  delivered = false;

  BatchCuts cuts;
  const int error = one_pass(
      tables, filter, 0,
      [&](const DumpedTable& table, const SocketRecord& socket) {
        cuts.note_first(socket);
        delivered = true;
        (*table.visit)(socket);
      },
      [&](bool, bool last, bool room_left) { cuts.end_first_batch(last, room_left); });
  if (error) return error;
  for (const std::uint8_t extensions : kLaterExtensions) {
    if (!cuts.open()) break;
    const int later_error = one_pass(
        tables, filter, extensions,
        [&](const DumpedTable& table, const SocketRecord& socket) {
          if (cuts.note_again(socket)) (*table.visit)(socket);
        },
        [&](bool first, bool last, bool room_left) {
          cuts.end_later_batch(first, last || room_left);
        });
    // Any errno: the first dump stands as the kernel gave it, as a dump
    // without later ones would; what later ones found is kept.
    if (later_error) break;
  }
  return 0;
}

// One request and its answer: `on_socket` for each socket, `on_batch_end`
// after each batch, told whether it was the first, whether the last, and
// whether the kernel left room in it.
template <typename OnSocket, typename OnBatchEnd>
int SockDiagDump::one_pass(std::span<const DumpedTable> tables,
                           std::span<const unsigned char> filter, std::uint8_t extensions,
                           const OnSocket& on_socket, const OnBatchEnd& on_batch_end) {
  const std::uint32_t sequence = ++sequence_;
  if (int error = send_request(tables, filter, extensions, sequence)) return error;
  for (bool first = true;;) {
    sockaddr_nl sender{};
    iovec chunk{buffer_.get(), kReceiveBufferSize};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &chunk;
    message.msg_iovlen = 1;
    const ssize_t got = recvmsg(fd_.get(), &message, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (message.msg_flags & MSG_TRUNC) return EMSGSIZE;
    // Only the kernel speaks for the table.
    if (sender.nl_pid != 0) continue;
    // What is left of an earlier dump that broke off is no batch of this
    // one: each buffer holds the messages of one dump.
    nlmsghdr header;
    if (static_cast<size_t>(got) >= sizeof header) {
      std::memcpy(&header, buffer_.get(), sizeof header);
      if (header.nlmsg_seq != sequence) continue;
    }
    // Each table takes the sockets of its family from the same messages,
    // so all come to the same end.
    DumpProgress progress;
    for (const DumpedTable& table : tables) {
      progress =
          parse_sock_diag_buffer({buffer_.get(), static_cast<size_t>(got)}, sequence, *table.table,
                                 [&](const SocketRecord& socket) { on_socket(table, socket); });
    }
    if (progress.state == DumpProgress::failed) return progress.error;
    // Filled to no more than the longest batch before less room for any
    // one socket: the kernel stopped for want of sockets, not of room.
    const bool room_left =
        static_cast<size_t>(got) + kRoomForAnySocket <= std::max(longest_batch_, kSmallestBatch);
    longest_batch_ = std::max(longest_batch_, static_cast<size_t>(got));
    on_batch_end(first, progress.state == DumpProgress::done, room_left);
    first = false;
    if (progress.state == DumpProgress::done) return 0;
    if (got == 0) return EPROTO;
  }
}

// A dump of one table, or TCP's of both families: the older request, whose
// family the kernel takes as any (TCPDIAG_GETSOCK).
int SockDiagDump::send_request(std::span<const DumpedTable> tables,
                               std::span<const unsigned char> filter, std::uint8_t extensions,
                               std::uint32_t sequence) {
  const SocketTable& table = *tables.front().table;
  const bool both_families = tables.size() == 2;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  struct {
    nlmsghdr header;
    inet_diag_req body;
  } both{};
  static_assert(sizeof request == NLMSG_ALIGN(sizeof request));
  static_assert(sizeof both == NLMSG_ALIGN(sizeof both));
  const size_t request_size = both_families ? sizeof both : sizeof request;
  // The filter goes after the body as an attribute: its header, then the
  // program, whose length is a whole number of 4-byte instructions.
  nlattr attribute{};
  attribute.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + filter.size());
  attribute.nla_type = INET_DIAG_REQ_BYTECODE;
  const size_t length = request_size + (filter.empty() ? 0 : NLA_ALIGN(attribute.nla_len));
  nlmsghdr& header = both_families ? both.header : request.header;
  header.nlmsg_len = static_cast<std::uint32_t>(length);
  header.nlmsg_type = both_families ? TCPDIAG_GETSOCK : SOCK_DIAG_BY_FAMILY;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header.nlmsg_seq = sequence;
  request.body.sdiag_family = static_cast<std::uint8_t>(table.family);
  request.body.sdiag_protocol = table.transport == Transport::tcp ? IPPROTO_TCP : IPPROTO_UDP;
  request.body.idiag_ext = extensions;
  request.body.idiag_states = table.transport == Transport::tcp ? kTcpListedStates : kAllStates;
  both.body.idiag_ext = extensions;
  both.body.idiag_states = kTcpListedStates;

  iovec parts[3] = {{both_families ? static_cast<void*>(&both) : &request, request_size},
                    {&attribute, NLA_HDRLEN},
                    {const_cast<unsigned char*>(filter.data()), filter.size()}};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  msghdr message{};
  message.msg_name = &kernel;
  message.msg_namelen = sizeof kernel;
  message.msg_iov = parts;
  message.msg_iovlen = filter.empty() ? 1 : 3;
  for (;;) {
    const ssize_t sent = sendmsg(fd_.get(), &message, 0);
    if (sent == static_cast<ssize_t>(length)) return 0;
    if (sent < 0 && errno == EINTR) continue;
    return sent < 0 ? errno : EPROTO;
  }
}

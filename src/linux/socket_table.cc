#include "socket_table.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "posix/open_fd.h"

const std::array<SocketTable, 4> kSocketTables = {{
    {Transport::tcp, AF_INET, "/proc/net/tcp"},
    {Transport::tcp, AF_INET6, "/proc/net/tcp6"},
    {Transport::udp, AF_INET, "/proc/net/udp"},
    {Transport::udp, AF_INET6, "/proc/net/udp6"},
}};

namespace {

// ---- /proc/net listing -------------------------------------------------

std::string_view next_field(std::string_view& rest) {
  const size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

template <typename Number>
bool parse_whole(std::string_view text, Number& value, int base) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  return !text.empty() && error == std::errc{} && stop == end;
}

// "0100007F:0050": the address words as the kernel keeps them in memory,
// each printed as a native 32-bit number, then the port in host order.
bool parse_proc_endpoint(std::string_view text, int family, std::array<std::uint8_t, 16>& address,
                         std::uint16_t& port) {
  const size_t words = family == AF_INET ? 1 : 4;
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return false;
  for (size_t i = 0; i < words; ++i) {
    std::uint32_t word;
    if (!parse_whole(text.substr(i * 8, 8), word, 16)) return false;
    std::memcpy(address.data() + i * 4, &word, sizeof word);
  }
  return parse_whole(text.substr(words * 8 + 1), port, 16);
}

// ---- sock_diag netlink -------------------------------------------------

// The kernel's TCP states 1 (ESTABLISHED) to 12 (NEW_SYN_RECV). Newer
// kernels know a bound-only state past these, which /proc never lists.
constexpr std::uint32_t kTcpListedStates = (1u << 13) - 2;
constexpr std::uint32_t kAllStates = ~0u;
constexpr size_t kReceiveBufferSize = 64 * 1024;

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

class TableReader::Netlink {
 public:
  Netlink() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
    if (fd_.get() < 0) {
      open_error_ = errno;
      return;
    }
    buffer_ = std::make_unique<unsigned char[]>(kReceiveBufferSize);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;

  int open_error() const { return open_error_; }

  // Dumps the tables of `tables`, one, or TCP's two in one pass of the
  // kernel's; returns 0 or an errno value. `delivered` tells whether any
  // socket reached a visitor before a failure.
  int dump(std::span<TableListing> tables, std::span<const unsigned char> filter, bool& delivered) {
    assert(tables.size() == 1 || tables.size() == 2);
    // One dump at a time: the socket and its buffer belong to the thread
    // that lists with this reader.
    [[maybe_unused]] const bool was_dumping = dumping_.exchange(true);
    assert(!was_dumping);
    struct EndOfDump {
      std::atomic<bool>& dumping;
      ~EndOfDump() { dumping = false; }
    } end_of_dump{dumping_};
    delivered = false;
    const std::uint32_t sequence = ++sequence_;
    if (int error = send_request(tables, filter, sequence)) return error;

    std::vector<SocketVisitor> counting;
    for (TableListing& listing : tables) {
      counting.push_back([&](const SocketRecord& record) {
        delivered = true;
        listing.visit(record);
      });
    }
    for (;;) {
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
      // Each table takes the sockets of its family from the same messages,
      // so all come to the same end.
      DumpProgress progress;
      for (size_t i = 0; i < tables.size(); ++i) {
        progress = parse_sock_diag_buffer({buffer_.get(), static_cast<size_t>(got)}, sequence,
                                          *tables[i].table, counting[i]);
      }
      if (progress.state == DumpProgress::done) return 0;
      if (progress.state == DumpProgress::failed) return progress.error;
      if (got == 0) return EPROTO;
    }
  }

 private:
  // A dump of one table, or TCP's of both families: the older request, whose
  // family the kernel takes as any (TCPDIAG_GETSOCK).
  int send_request(std::span<const TableListing> tables, std::span<const unsigned char> filter,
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
    request.body.idiag_states = table.transport == Transport::tcp ? kTcpListedStates : kAllStates;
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

  OpenFd fd_;
  int open_error_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint32_t sequence_ = 0;
  std::atomic<bool> dumping_{false};
};

std::optional<SocketRecord> parse_proc_net_line(std::string_view line, const SocketTable& table) {
  std::string_view rest = line;
  const std::string_view slot = next_field(rest);
  if (slot.empty() || slot.back() != ':') return std::nullopt;  // the heading

  SocketRecord record;
  record.transport = table.transport;
  record.family = table.family;
  const std::string_view local = next_field(rest);
  const std::string_view remote = next_field(rest);
  const std::string_view state = next_field(rest);
  for (int skipped = 0; skipped < 5; ++skipped) next_field(rest);  // queues .. timeout
  const std::string_view inode = next_field(rest);
  if (!parse_proc_endpoint(local, table.family, record.local_address, record.local_port) ||
      !parse_proc_endpoint(remote, table.family, record.remote_address, record.remote_port) ||
      !parse_whole(state, record.state, 16) || !parse_whole(inode, record.inode, 10)) {
    return std::nullopt;
  }
  return record;
}

DumpProgress parse_sock_diag_buffer(std::span<const unsigned char> buffer, std::uint32_t sequence,
                                    const SocketTable& table, const SocketVisitor& visit) {
  size_t offset = 0;
  while (buffer.size() - offset >= sizeof(nlmsghdr)) {
    // Copied out: the bytes carry no alignment promise for our structs.
    nlmsghdr header;
    std::memcpy(&header, buffer.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > buffer.size() - offset) {
      return {DumpProgress::failed, EPROTO};
    }
    const unsigned char* payload = buffer.data() + offset + NLMSG_HDRLEN;
    const size_t payload_size = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), buffer.size() - offset);
    if (header.nlmsg_seq != sequence) continue;

    if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
      // Both begin with the status: for NLMSG_DONE the dump's own result, so
      // a dump that failed part way ends like one that is complete.
      int status;
      if (payload_size < sizeof status) return {DumpProgress::failed, EPROTO};
      std::memcpy(&status, payload, sizeof status);
      if (status == 0) {
        if (header.nlmsg_type == NLMSG_DONE) return {DumpProgress::done, 0};
        continue;  // an acknowledgement
      }
      // The kernel sends a negated errno; anything else is no errno at all.
      constexpr int kHighestErrno = 4095;
      if (status < 0 && status >= -kHighestErrno) return {DumpProgress::failed, -status};
      return {DumpProgress::failed, EPROTO};
    }
    // The older request's answers carry its type.
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY && header.nlmsg_type != TCPDIAG_GETSOCK) continue;
    inet_diag_msg socket;
    if (payload_size < sizeof socket) return {DumpProgress::failed, EPROTO};
    std::memcpy(&socket, payload, sizeof socket);
    if (socket.idiag_family != table.family) continue;

    SocketRecord record;
    record.transport = table.transport;
    record.family = socket.idiag_family;
    std::memcpy(record.local_address.data(), socket.id.idiag_src, record.local_address.size());
    std::memcpy(record.remote_address.data(), socket.id.idiag_dst, record.remote_address.size());
    if (record.family == AF_INET) {
      // Only the first word is the address; the kernel need not clear the rest.
      std::fill(record.local_address.begin() + 4, record.local_address.end(), 0);
      std::fill(record.remote_address.begin() + 4, record.remote_address.end(), 0);
    }
    record.local_port = ntohs(socket.id.idiag_sport);
    record.remote_port = ntohs(socket.id.idiag_dport);
    record.state = socket.idiag_state;
    record.inode = socket.idiag_inode;
    record.interface_index = socket.id.idiag_if;
    visit(record);
  }
  return {DumpProgress::more, 0};
}

namespace {

// One read of a /proc/net listing gives at most a page of whole lines, and
// each read after the first finds its place again by counting lines from the
// start: a socket that closes meanwhile shifts the count, and the line at
// the break is lost. So each read asks for far more than a page, where stdio
// would ask for the file's 1 KiB block size and break four times as often.
constexpr size_t kListingReadSize = 64 * 1024;

// A kernel without IPv6 (booted with ipv6.disable=1) lists its IPv4
// tables alone: an IPv6 table missing beside them is empty, not unreadable.
bool missing_for_want_of_ipv6(const SocketTable& table) {
  if (table.family != AF_INET6) return false;
  const auto ipv4 =
      std::find_if(kSocketTables.begin(), kSocketTables.end(), [&](const SocketTable& other) {
        return other.transport == table.transport && other.family == AF_INET;
      });
  return ipv4 != kSocketTables.end() && access(ipv4->proc_path, F_OK) == 0;
}

// Empty, or why the listing could not be read.
std::string read_proc_listing(const SocketTable& table, const SocketVisitor& visit) {
  // Closed however this ends: the buffer and `visit` may throw.
  const OpenFd fd(open(table.proc_path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    return error == ENOENT && missing_for_want_of_ipv6(table) ? std::string{} : errno_text(error);
  }
  std::vector<char> buffer(kListingReadSize);
  size_t kept = 0;  // the start of a line that has not ended yet
  const auto visit_line = [&](const char* line, size_t length) {
    if (auto record = parse_proc_net_line({line, length}, table)) visit(*record);
  };
  int error = 0;
  for (;;) {
    if (buffer.size() - kept < kListingReadSize) buffer.resize(kept + kListingReadSize);
    const ssize_t got = read(fd.get(), buffer.data() + kept, buffer.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) error = errno;
      break;
    }
    const char* const end = buffer.data() + kept + got;
    const char* line = buffer.data();
    for (const char* newline; (newline = std::find(line, end, '\n')) != end; line = newline + 1) {
      visit_line(line, static_cast<size_t>(newline + 1 - line));
    }
    kept = static_cast<size_t>(end - line);
    std::memmove(buffer.data(), line, kept);
  }
  if (!error && kept > 0) visit_line(buffer.data(), kept);
  return error ? errno_text(error) : std::string{};
}

}  // namespace

TableReader::TableReader() : netlink_(std::make_unique<Netlink>()) {}
TableReader::~TableReader() = default;
TableReader::TableReader(TableReader&&) noexcept = default;
TableReader& TableReader::operator=(TableReader&&) noexcept = default;

int TableReader::open_error() const { return netlink_->open_error(); }

std::optional<TableFailure> TableReader::list(const SocketTable& table, const SocketVisitor& visit,
                                              std::span<const unsigned char> filter) {
  TableListing listing{&table, visit, filter, std::nullopt};
  list_each({&listing, 1});
  return std::move(listing.failure);
}

void TableReader::list_together(std::span<TableListing> tables) {
  const bool tcp_of_both_families = tables.size() == 2 && netlink_->open_error() == 0 &&
                                    tables[0].table->transport == Transport::tcp &&
                                    tables[1].table->transport == Transport::tcp &&
                                    tables[0].table->family != tables[1].table->family;
  if (!tcp_of_both_families) return list_each(tables);
  bool delivered;
  // The IPv6 table's filter serves both families.
  const std::span<const unsigned char> filter =
      tables[0].table->family == AF_INET6 ? tables[0].filter : tables[1].filter;
  int error = netlink_->dump(tables, filter, delivered);
  if (!error) return;
  // A kernel that refuses the request, or the filter, says so before any socket.
  if (!delivered) return list_each(tables);
  for (TableListing& listing : tables) {
    listing.failure =
        TableFailure{listing.table, "dump broke off: " + errno_text(error), "not tried"};
  }
}

void TableReader::list_each(std::span<TableListing> tables) {
  for (TableListing& listing : tables) {
    int netlink_error = netlink_->open_error();
    if (!netlink_error) {
      bool delivered;
      netlink_error = netlink_->dump({&listing, 1}, listing.filter, delivered);
      // A kernel that refuses the filter says so before any socket.
      if (netlink_error && !delivered && !listing.filter.empty()) {
        netlink_error = netlink_->dump({&listing, 1}, {}, delivered);
      }
      if (!netlink_error) continue;
      // Falling back after a partial dump would list those sockets twice.
      if (delivered) {
        listing.failure = TableFailure{listing.table,
                                       "dump broke off: " + errno_text(netlink_error), "not tried"};
        continue;
      }
    }
    std::string proc_error = read_proc_listing(*listing.table, listing.visit);
    if (!proc_error.empty()) {
      listing.failure =
          TableFailure{listing.table, errno_text(netlink_error), std::move(proc_error)};
    }
  }
}

void drop_repeated_sockets(std::vector<SocketRecord>& sockets) {
  std::vector<size_t> order(sockets.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return sockets[a] < sockets[b]; });
  std::vector<bool> repeated(sockets.size(), false);
  for (size_t i = 1; i < order.size(); ++i) {
    if (sockets[order[i]] == sockets[order[i - 1]]) repeated[order[i]] = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (!repeated[i]) sockets[kept++] = sockets[i];
  }
  sockets.resize(kept);
}

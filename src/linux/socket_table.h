#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class Transport { tcp, udp };

// One socket as the kernel reports it, in either of its two listings.
struct SocketRecord {
  Transport transport = Transport::tcp;
  int family = 0;  // AF_INET or AF_INET6
  // Network byte order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> local_address{};
  std::array<std::uint8_t, 16> remote_address{};
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  // The kernel's TCP state number; UDP uses TCP_ESTABLISHED when connected.
  std::uint8_t state = 0;
  // 0 when no open file holds the socket (TIME_WAIT, orphans).
  std::uint64_t inode = 0;
  // The interface the socket is bound to, a link-local one's zone; 0 when
  // it has none, or in the /proc listing, which does not tell.
  std::uint32_t interface_index = 0;

  friend auto operator<=>(const SocketRecord&, const SocketRecord&) = default;
};

// One of the four tables, in the order they are listed.
struct SocketTable {
  Transport transport;
  int family;
  const char* proc_path;  // the fallback listing
};
extern const std::array<SocketTable, 4> kSocketTables;

using SocketVisitor = std::function<void(const SocketRecord&)>;

// A line of /proc/net/{tcp,tcp6,udp,udp6}; nothing for the heading or for a
// line that is not a socket.
std::optional<SocketRecord> parse_proc_net_line(std::string_view line, const SocketTable& table);

// Where one buffer of a sock_diag dump leaves the dump.
struct DumpProgress {
  enum { more, done, failed } state = more;
  int error = 0;  // errno value when failed
};

// Hands each socket in one received netlink buffer to `visit`. Messages of
// another sequence number are passed over.
DumpProgress parse_sock_diag_buffer(std::span<const unsigned char> buffer, std::uint32_t sequence,
                                    const SocketTable& table, const SocketVisitor& visit);

// Why a table could not be listed, by either of its two sources.
struct TableFailure {
  const SocketTable* table;
  std::string netlink_error;
  std::string proc_error;
};

// One table to list, and why its listing failed, if it did.
struct TableListing {
  const SocketTable* table = nullptr;
  SocketVisitor visit;
  std::span<const unsigned char> filter;  // see TableReader::list()
  std::optional<TableFailure> failure;
};

// Lists tables one after another on one netlink socket, opened with it; a
// reader on a thread of its own each lets tables be listed side by side.
class TableReader {
 public:
  TableReader();
  ~TableReader();
  TableReader(TableReader&&) noexcept;
  TableReader& operator=(TableReader&&) noexcept;

  // errno value of opening the netlink socket, or 0.
  int open_error() const;

  // Visits every socket of one table, from a sock_diag dump or, where
  // netlink is refused, from its /proc listing. Tells why when neither could
  // give it. With `filter` (see socket_filter.h) the kernel leaves out the
  // sockets it does not pass, and where it refuses the filter the table is
  // dumped whole; the /proc listing is always whole.
  std::optional<TableFailure> list(const SocketTable& table, const SocketVisitor& visit,
                                   std::span<const unsigned char> filter = {});

  // Lists each table as list() does, but TCP's two, when `tables` holds
  // just them, in one dump of both families: the kernel passes over its TCP
  // sockets once, not once for each. That dump takes the IPv6 table's
  // filter, which must serve both; where the kernel refuses it, the tables
  // are dumped apart.
  void list_together(std::span<TableListing> tables);

 private:
  void list_each(std::span<TableListing> tables);

  class Netlink;
  std::unique_ptr<Netlink> netlink_;
};

// A table is read in parts, by netlink or from /proc, and a socket may come
// twice when others open or close meanwhile. Keeps the first of each, in
// order; no two sockets in one table can be the same in every field.
void drop_repeated_sockets(std::vector<SocketRecord>& sockets);

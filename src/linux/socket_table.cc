/*
 * Lists socket tables for a caller that supplies one visitor per table, choosing for each request
 * between a joint dump, separate dumps and /proc. The two-table path hands its work to the
 * per-table path whenever it cannot start or fails before delivering a socket. Once a socket has
 * reached a visitor, an error is final and is recorded in the listing.
 */
#include "socket_table.h"

#include <cstring>
#include <utility>

#include "proc_net_listing.h"
#include "sock_diag_dump.h"

namespace {

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

TableReader::TableReader() : dump_(std::make_unique<SockDiagDump>()) {}
// Defined here because the header only forward-declares SockDiagDump, and unique_ptr needs the
// complete type to delete it.
TableReader::~TableReader() = default;
TableReader::TableReader(TableReader&&) noexcept = default;
TableReader& TableReader::operator=(TableReader&&) noexcept = default;

void TableReader::list_together(std::span<TableListing> tables) {
  // The size test must come first, as it guards the indexing of tables[1].
  const bool tcp_of_both_families = tables.size() == 2 && dump_->open_error() == 0 &&
                                    tables[0].table->transport == Transport::tcp &&
                                    tables[1].table->transport == Transport::tcp &&
                                    tables[0].table->family != tables[1].table->family;
  if (!tcp_of_both_families) return list_each(tables);
  const DumpedTable dumped[2] = {{tables[0].table, &tables[0].visit},
                                 {tables[1].table, &tables[1].visit}};
  // The IPv6 table's filter serves both families.
  const std::span<const unsigned char> filter =
      tables[0].table->family == AF_INET6 ? tables[0].filter : tables[1].filter;
  bool delivered;
  const int error = dump_->dump(dumped, filter, delivered);
  if (!error) return;
  // A kernel that refuses the request, or the filter, says so before any socket.
  if (!delivered) return list_each(tables);
  // Both tables shared the broken dump, so neither can be taken as complete and both get the same
  // error.
  for (TableListing& listing : tables) {
    listing.failure =
        TableFailure{listing.table, "dump broke off: " + errno_text(error), "not tried"};
  }
}

void TableReader::list_each(std::span<TableListing> tables) {
  for (TableListing& listing : tables) {
    // An open error skips the dump but is kept, to be reported if /proc fails too.
    int netlink_error = dump_->open_error();
    if (!netlink_error) {
      const DumpedTable dumped{listing.table, &listing.visit};
      bool delivered;
      netlink_error = dump_->dump({&dumped, 1}, listing.filter, delivered);
      // A kernel that refuses the filter says so before any socket.
      if (netlink_error && !delivered && !listing.filter.empty()) {
        // This overwrites both results, so the checks below judge the unfiltered attempt alone.
        netlink_error = dump_->dump({&dumped, 1}, {}, delivered);
      }
      if (!netlink_error) continue;
      // Falling back after a partial dump would list those sockets twice.
      if (delivered) {
        listing.failure = TableFailure{listing.table,
                                       "dump broke off: " + errno_text(netlink_error), "not tried"};
        continue;
      }
    }
    // An empty string means success: failure stays unset and the netlink error is dropped.
    std::string proc_error = read_proc_listing(*listing.table, listing.visit);
    if (!proc_error.empty()) {
      listing.failure =
          TableFailure{listing.table, errno_text(netlink_error), std::move(proc_error)};
    }
  }
}

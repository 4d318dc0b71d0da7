#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "socket_record.h"

class SockDiagDump;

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
  // A kernel filter (see socket_filter.h): the kernel leaves out the
  // sockets it does not pass. Where it refuses the filter the table is
  // dumped whole; the /proc listing is always whole.
  std::span<const unsigned char> filter;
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

  // Visits every socket of each table, from the kernel's sock_diag dump
  // or, where netlink is refused, from its /proc listing, and tells in
  // each listing why neither could give it, if so. TCP's two tables, when
  // `tables` holds just them, come in one dump of both families: the
  // kernel passes over its TCP sockets once, not once for each. That dump
  // takes the IPv6 table's filter, which must serve both; where the kernel
  // refuses it, the tables are dumped apart.
  void list_together(std::span<TableListing> tables);

 private:
  void list_each(std::span<TableListing> tables);

  std::unique_ptr<SockDiagDump> dump_;
};

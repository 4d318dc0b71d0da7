#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "connection_search.h"
#include "netstat_line.h"
#include "side_by_side.h"
#include "socket_owners.h"
#include "socket_table.h"

namespace {

// One line for all tables that could not be read, so the answer is never
// mistaken for a complete one.
void report_unreadable_tables(const std::vector<TableFailure>& failures) {
  std::string tables;
  for (const TableFailure& failure : failures) {
    if (!tables.empty()) tables += ", ";
    tables += failure.table->proc_path;
  }
  std::printf("cannot read the connection table (%s): netlink: %s; %s: %s\n", tables.c_str(),
              failures.front().netlink_error.c_str(), failures.front().table->proc_path,
              failures.front().proc_error.c_str());
}

}  // namespace

int search_connection_table(int port) {
  // The tables are dumped side by side; only the sockets whose lines match
  // are kept, to be shown in listing order. Owners are looked for from the
  // first match on, while the rest of the table is still being read, and
  // each table's lines are laid out as soon as it is complete, while the
  // owners may still be looked for.
  struct TableAnswer {
    std::vector<SocketRecord> sockets;
    std::string lines;              // laid out one after another, but for the PIDs
    std::vector<size_t> line_ends;  // where each ends in `lines`
    std::optional<TableFailure> failure;
  };
  std::array<TableAnswer, kSocketTables.size()> answers;
  const std::string search_text = connection_search_text(port);
  SocketOwners owners;
  run_side_by_side(kSocketTables.size(), [&](size_t table) {
    TableAnswer& answer = answers[table];
    LineMatcher matcher(search_text);
    // Handed to the owners in batches, the first at once.
    constexpr size_t kBatch = 256;
    std::vector<std::uint64_t> matched;
    bool first = true;
    answer.failure = list_table(kSocketTables[table], [&](const SocketRecord& socket) {
      if (!matcher.matches(socket)) return;
      answer.sockets.push_back(socket);
      matched.push_back(socket.inode);
      if (first || matched.size() == kBatch) {
        owners.want(matched);
        matched.clear();
        first = false;
      }
    });
    owners.want(matched);
    drop_repeated_sockets(answer.sockets);
    answer.line_ends.reserve(answer.sockets.size());
    for (const SocketRecord& socket : answer.sockets) {
      answer.lines += format_netstat_line(socket);
      answer.line_ends.push_back(answer.lines.size());
    }
  });

  std::vector<std::uint64_t> inodes;
  std::vector<TableFailure> failures;
  for (TableAnswer& answer : answers) {
    for (const SocketRecord& socket : answer.sockets) inodes.push_back(socket.inode);
    if (answer.failure) failures.push_back(std::move(*answer.failure));
  }
  const std::vector<std::string> pids = owners.column(inodes);
  size_t shown = 0;
  for (const TableAnswer& answer : answers) {
    size_t start = 0;
    for (const size_t end : answer.line_ends) {
      std::fwrite(answer.lines.data() + start, 1, end - start, stdout);
      std::fputs(pids[shown++].c_str(), stdout);
      std::fputc('\n', stdout);
      start = end;
    }
  }
  if (!failures.empty()) report_unreadable_tables(failures);
  std::fflush(stdout);

  if (shown > 0) return 0;
  return failures.empty() ? 1 : 2;
}

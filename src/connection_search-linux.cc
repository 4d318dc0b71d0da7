#include <array>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "connection_search.h"
#include "netstat_line-linux.h"
#include "side_by_side.h"
#include "socket_owners-linux.h"
#include "socket_table-linux.h"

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
  // The tables are dumped side by side; only the lines that match are laid
  // out and kept, to be shown in listing order.
  struct TableAnswer {
    std::vector<std::string> lines;
    std::vector<std::uint64_t> inodes;
    std::optional<TableFailure> failure;
  };
  std::array<TableAnswer, kSocketTables.size()> answers;
  const std::string search_text = connection_search_text(port);
  run_side_by_side(kSocketTables.size(), [&](size_t table) {
    TableAnswer& answer = answers[table];
    LineMatcher matcher(search_text);
    answer.failure = list_table(kSocketTables[table], [&](const SocketRecord& socket) {
      if (!matcher.matches(socket)) return;
      answer.lines.push_back(format_netstat_line(socket));
      answer.inodes.push_back(socket.inode);
    });
  });

  std::vector<std::string> lines;
  std::vector<std::uint64_t> inodes;
  std::vector<TableFailure> failures;
  for (TableAnswer& answer : answers) {
    lines.insert(lines.end(), std::make_move_iterator(answer.lines.begin()),
                 std::make_move_iterator(answer.lines.end()));
    inodes.insert(inodes.end(), answer.inodes.begin(), answer.inodes.end());
    if (answer.failure) failures.push_back(std::move(*answer.failure));
  }

  const std::vector<std::string> owners = find_socket_owners(inodes);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::printf("%s%s\n", lines[i].c_str(), owners[i].c_str());
  }
  if (!failures.empty()) report_unreadable_tables(failures);
  std::fflush(stdout);

  if (!lines.empty()) return 0;
  return failures.empty() ? 1 : 2;
}

#include <cstdio>
#include <string>
#include <vector>

#include "connection_search.h"
#include "netstat_line-linux.h"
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
  const std::string search_text = connection_search_text(port);
  std::vector<std::string> lines;
  std::vector<std::uint64_t> inodes;
  const std::vector<TableFailure> failures = for_each_socket([&](const SocketRecord& socket) {
    std::string line = format_netstat_line(socket);
    if (line.find(search_text) == std::string::npos) return;
    lines.push_back(std::move(line));
    inodes.push_back(socket.inode);
  });

  const std::vector<std::string> owners = find_socket_owners(inodes);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::printf("%s%s\n", lines[i].c_str(), owners[i].c_str());
  }
  if (!failures.empty()) report_unreadable_tables(failures);
  std::fflush(stdout);

  if (!lines.empty()) return 0;
  return failures.empty() ? 1 : 2;
}

// The search on Linux: the tables dumped side by side, the matching sockets
// kept in listing order, their owners found, and each line printed.
#include "connection_search.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "netstat_line.h"
#include "proc_view.h"
#include "side_by_side.h"
#include "socket_owners.h"
#include "socket_table.h"
#include "table_dumps.h"

namespace {

// Whether two tables that could not be read failed for the same reasons.
bool failed_alike(const TableAnswer& a, const TableAnswer& b) {
  if (a.failure && b.failure) {
    return a.failure->netlink_error == b.failure->netlink_error &&
           a.failure->proc_error == b.failure->proc_error;
  }
  return !a.failure && !b.failure && a.broke_off != 0 && a.broke_off == b.broke_off;
}

// The tables that could not be read, so the answer is never mistaken for a
// complete one: a line for each reason, naming the tables that failed for
// it. Allocates nothing: memory may be short.
void report_unreadable_tables(const Answers& answers) {
  for (size_t table = 0; table < answers.size(); ++table) {
    const TableAnswer& answer = answers[table];
    bool reported = !answer.failed();
    for (size_t other = 0; other < table; ++other) {
      reported = reported || failed_alike(answers[other], answer);
    }
    if (reported) continue;
    std::printf("cannot read the connection table (%s", kSocketTables[table].proc_path);
    for (size_t later = table + 1; later < answers.size(); ++later) {
      if (failed_alike(answer, answers[later])) std::printf(", %s", kSocketTables[later].proc_path);
    }
    std::printf(
        "): netlink: %s; %s: %s\n",
        answer.failure ? answer.failure->netlink_error.c_str() : std::strerror(answer.broke_off),
        kSocketTables[table].proc_path,
        answer.failure ? answer.failure->proc_error.c_str() : "not tried");
  }
}

}  // namespace

int search_connection_table(int port) {
  fit_threads_into_the_address_space();
  Answers answers;
  std::vector<std::uint64_t> inodes;
  std::vector<OwnerText> owners;
  std::string line;
  bool dumped = false;
  OwnerWalk walk;  // begun at the first matching socket, under the dump
  try {
    // Room for the widest line, so that printing allocates nothing.
    line.reserve(256);
    const long free = free_descriptors();
    dump_tables(connection_search_text(port), free, answers,
                [&](std::uint64_t inode) { walk.begin(free - dump_descriptors(free), inode); });
    dumped = true;
    for (const TableAnswer& answer : answers) {
      for (const SocketRecord& socket : answer.sockets) inodes.push_back(socket.inode);
    }
    owners.resize(inodes.size());
    // The readers are closed by now: the walk may have their descriptors.
    walk.find(inodes, owners, free);
  } catch (...) {  // std::bad_alloc: no line can be shown with its owner
    for (TableAnswer& answer : answers) {
      if (!answer.failed() && (!answer.sockets.empty() || !dumped)) answer.broke_off = ENOMEM;
      answer.sockets.clear();
    }
  }

  size_t shown = 0;
  for (const TableAnswer& answer : answers) {
    for (const SocketRecord& socket : answer.sockets) {
      line.clear();
      append_netstat_line(line, socket);
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputs(owners[shown++].data(), stdout);
      std::fputc('\n', stdout);
    }
  }
  report_unreadable_tables(answers);
  std::fflush(stdout);

  if (shown > 0) return 0;
  for (const TableAnswer& answer : answers) {
    if (answer.failed()) return 2;
  }
  return 1;
}

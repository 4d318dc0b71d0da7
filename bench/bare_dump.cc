// The floor: a sock_diag dump of the four tables portcheck lists (TCP and
// UDP, IPv4 and IPv6, the same states), counting the sockets and formatting
// nothing. Prints the count. With --side-by-side, the four dumps run at the
// same time on four threads, as portcheck runs them.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "sock_diag_count.h"

using bench::count_sockets;
using bench::kTables;
using bench::Table;

int main(int argc, char** argv) {
  const bool side_by_side = argc > 1 && std::strcmp(argv[1], "--side-by-side") == 0;
  std::atomic<unsigned long> total{0};
  std::vector<std::thread> dumps;
  for (const Table& table : kTables) {
    if (side_by_side) {
      dumps.emplace_back([&total, &table] { total += count_sockets(table); });
    } else {
      total += count_sockets(table);
    }
  }
  for (std::thread& dump : dumps) dump.join();
  std::printf("%lu\n", total.load());
}

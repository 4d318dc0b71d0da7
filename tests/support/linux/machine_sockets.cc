/*
 * Reads the socket tables for tests, reporting trouble as non-fatal test failures, so callers run
 * on afterwards. The port search and the wait for a state walk all the tables afresh on each try
 * and give up after 200. Only the direct /proc reading bypasses list_table().
 */
#include "machine_sockets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "linux/proc_net_listing.h"
#include "table_listing.h"

void for_each_machine_socket(const std::function<void(const SocketRecord&)>& visit) {
  for (const SocketTable& table : kSocketTables) {
    if (const auto failure = list_table(table, visit)) {
      ADD_FAILURE() << "cannot list " << table.proc_path << ": " << failure->netlink_error << "; "
                    << failure->proc_error;
    }
  }
}

std::vector<SocketRecord> sockets_in_proc_listing(const SocketTable& table) {
  std::vector<SocketRecord> sockets;
  std::ifstream listing(table.proc_path);
  EXPECT_TRUE(listing.is_open()) << table.proc_path;
  std::string line;
  while (std::getline(listing, line)) {
    // A line that yields no socket is skipped without failing the test.
    if (auto socket = parse_proc_net_line(line, table)) sockets.push_back(*socket);
  }
  return sockets;
}

std::uint16_t unused_port() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> candidates(10000, 65535);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(candidates(random));
    bool seen = false;
    for_each_machine_socket([&](const SocketRecord& socket) {
      seen = seen || socket.local_port == port || socket.remote_port == port;
    });
    // Nothing reserves the port: another process may still take it before the caller binds it.
    if (!seen) return port;
  }
  ADD_FAILURE() << "no unused port found";
  return 0;
}

void wait_for_state(std::uint16_t port, std::uint8_t state, int count) {
  for (int tries = 0; tries < 200; ++tries) {
    int seen = 0;
    for_each_machine_socket([&](const SocketRecord& socket) {
      // Both ends of a loopback connection count: with a listener on 5000 and a client on 40000,
      // port 5000 matches two established sockets, one by its remote port.
      seen += socket.state == state && (socket.local_port == port || socket.remote_port == port);
    });
    if (seen >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no socket on port " << port << " reached state " << int{state};
}

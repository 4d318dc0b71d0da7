// The table as the program lists it, by netlink and from /proc, against
// sockets the test really holds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "child_process.h"
#include "descriptor_leaks.h"
#include "held_sockets.h"
#include "machine_sockets.h"
#include "network_namespace.h"
#include "owner_answers.h"
#include "socket_address.h"
#include "socket_table.h"
#include "table_listing.h"

namespace {

const SocketTable& tcp4 = kSocketTables[0];
const SocketTable& tcp6 = kSocketTables[1];
const SocketTable& udp4 = kSocketTables[2];

// The sockets of `found` whose inodes are `inodes`, keyed by inode.
std::map<std::uint64_t, SocketRecord> with_inodes(const std::vector<SocketRecord>& found,
                                                  const std::vector<std::uint64_t>& inodes) {
  std::map<std::uint64_t, SocketRecord> kept;
  for (const SocketRecord& socket : found) {
    if (std::find(inodes.begin(), inodes.end(), socket.inode) != inodes.end()) {
      kept[socket.inode] = socket;
    }
  }
  return kept;
}

// What the program lists for one table; where netlink is allowed, as here,
// that is the sock_diag dump.
std::map<std::uint64_t, SocketRecord> listed(const SocketTable& table,
                                             const std::vector<std::uint64_t>& inodes) {
  std::vector<SocketRecord> found;
  const auto failure =
      list_table(table, [&](const SocketRecord& socket) { found.push_back(socket); });
  EXPECT_FALSE(failure) << failure->netlink_error << "; " << failure->proc_error;
  return with_inodes(found, inodes);
}

// The same table as its /proc listing reads.
std::map<std::uint64_t, SocketRecord> in_proc_listing(const SocketTable& table,
                                                      const std::vector<std::uint64_t>& inodes) {
  return with_inodes(sockets_in_proc_listing(table), inodes);
}

class BothListings : public testing::TestWithParam<int> {};

TEST_P(BothListings, ShowTheSameTcpSocketsTheTestHolds) {
  // Loopback, and a table small enough to read twice at once.
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int family = GetParam();
  const HeldTcpConnection held = hold_tcp_connection(family);
  const std::vector<std::uint64_t> inodes = {
      inode_of(held.listener.get()), inode_of(held.client.get()), inode_of(held.server.get())};
  const SocketTable& table = family == AF_INET ? tcp4 : tcp6;
  const auto by_netlink = listed(table, inodes);
  const auto by_proc = in_proc_listing(table, inodes);
  ASSERT_EQ(by_netlink.size(), 3u);
  EXPECT_EQ(by_netlink, by_proc);

  const auto loopback = address(family, family == AF_INET ? "127.0.0.1" : "::1");
  const SocketRecord& listener = by_netlink.at(inodes[0]);
  EXPECT_EQ(listener.state, 10);
  EXPECT_EQ(listener.local_address, loopback);
  EXPECT_EQ(listener.local_port, held.port);
  EXPECT_EQ(listener.remote_port, 0);
  const SocketRecord& client = by_netlink.at(inodes[1]);
  EXPECT_EQ(client.state, 1);
  EXPECT_EQ(client.local_port, held.client_port);
  EXPECT_EQ(client.remote_address, loopback);
  EXPECT_EQ(client.remote_port, held.port);
}

TEST_P(BothListings, ShowTheSameUdpSocketTheTestHolds) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int family = GetParam();
  const OpenFd held = hold_udp_socket(family);
  const SocketTable& table = family == AF_INET ? kSocketTables[2] : kSocketTables[3];
  const auto by_netlink = listed(table, {inode_of(held.get())});
  const auto by_proc = in_proc_listing(table, {inode_of(held.get())});
  ASSERT_EQ(by_netlink.size(), 1u);
  EXPECT_EQ(by_netlink, by_proc);
  EXPECT_EQ(by_netlink.begin()->second.local_port, local_port_of(held.get()));
  EXPECT_EQ(by_netlink.begin()->second.transport, Transport::udp);
}

// Runs `body` in a child process and returns its wait status: the child
// may change what cannot be undone, such as the system calls it may make.
template <typename Body>
int in_child_process(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(ProcListing, LosesNoLineWhileOtherSocketsComeAndGo) {
  constexpr int kRuns = 300;
  // The churn below would make other tests' listings miss sockets.
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int status = in_child_process([] {
    // Few enough lines, with the sockets below, for one page of the listing:
    // the kernel gives at most that much per read.
    std::vector<OpenFd> held;
    std::vector<std::uint64_t> inodes;
    for (int i = 0; i < 16; ++i) {
      held.push_back(hold_udp_socket(AF_INET));
      inodes.push_back(inode_of(held.back().get()));
    }
    // Sockets that keep closing: each read of the listing after the first
    // finds its place again by counting lines, and one gone shifts the count.
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i) {
      churn.emplace_back([&stop] {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        while (!stop) {
          const OpenFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
          bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
        }
      });
    }
    // Only this thread is refused netlink, so the listing comes from /proc.
    int incomplete = 0;
    if (!refuse_netlink_from_now_on()) {
      incomplete = kCannotMakeFault;
    } else {
      for (int run = 0; run < kRuns; ++run) {
        std::set<std::uint64_t> seen;
        const auto failure =
            list_table(udp4, [&](const SocketRecord& socket) { seen.insert(socket.inode); });
        const bool all_there = std::all_of(inodes.begin(), inodes.end(),
                                           [&](std::uint64_t inode) { return seen.count(inode); });
        if (failure || !all_there) ++incomplete;
      }
    }
    stop = true;
    for (std::thread& thread : churn) thread.join();
    return std::min(incomplete, 100);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  ASSERT_NE(WEXITSTATUS(status), kCannotMakeFault) << "cannot refuse netlink here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "runs that missed a held socket, of " << kRuns;
}

// A listing broken off by a failed allocation, the buffer's or one in
// `visit`, closes what it opened, by netlink and from /proc.
class ListingWhenAnAllocationFails : public testing::TestWithParam<bool> {};

TEST_P(ListingWhenAnAllocationFails, LeavesNoDescriptorOpen) {
  const bool from_proc = GetParam();
  const OpenFd held = hold_udp_socket(AF_INET);
  const std::uint64_t inode = inode_of(held.get());
  // In a child: netlink is refused there for good.
  const std::string said = answer_in_child([&] {
    if (from_proc && !refuse_netlink_from_now_on()) return std::string("cannot refuse netlink");
    bool listed_held = false;
    std::string told;
    for (const std::string& left : descriptors_left_by_failed_allocations([&] {
           listed_held = false;
           std::vector<SocketRecord> found;
           list_table(udp4, [&](const SocketRecord& socket) {
             found.push_back(socket);
             listed_held = listed_held || socket.inode == inode;
           });
         })) {
      told += left + "\n";
    }
    // The run that no failure broke off.
    return listed_held ? told : told + "the held socket was not listed\n";
  });
  if (said == "cannot refuse netlink") GTEST_SKIP() << "cannot refuse netlink here";
  EXPECT_EQ(said, "");
}

INSTANTIATE_TEST_SUITE_P(Sources, ListingWhenAnAllocationFails, testing::Bool(),
                         [](const auto& info) { return info.param ? "FromProc" : "ByNetlink"; });

INSTANTIATE_TEST_SUITE_P(Families, BothListings, testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace

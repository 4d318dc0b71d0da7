#include "socket_owners.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "exiting_holders.h"
#include "held_sockets.h"

namespace {

const std::string our_pid = std::to_string(getpid());

TEST(FindSocketOwners, NamesTheProcessHoldingEachSocketInTheGivenOrder) {
  const OpenFd udp = hold_udp_socket(AF_INET);
  const OpenFd tcp = hold_tcp_listener(AF_INET6);
  const std::vector<std::uint64_t> inodes = {inode_of(udp.get()), 0, inode_of(tcp.get()),
                                             inode_of(udp.get())};
  EXPECT_EQ(find_socket_owners(inodes),
            (std::vector<std::string>{our_pid, "0", our_pid, our_pid}));
}

TEST(FindSocketOwners, ShowsTheLowestOfSeveralHolders) {
  const OpenFd udp = hold_udp_socket(AF_INET);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {  // inherits the socket, says so, then waits to be killed
    close(ready[0]);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  const std::vector<std::uint64_t> inodes = {inode_of(udp.get())};
  const auto owners = find_socket_owners(inodes);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(owners, std::vector<std::string>{std::to_string(std::min(getpid(), child))});
}

TEST(FindSocketOwners, ShowsZeroOrDashForASocketNobodyIsSeenToHold) {
  // No socket has this inode; unprivileged, a holder could hide among
  // processes whose descriptors are closed to us.
  const std::vector<std::uint64_t> inodes = {0xFFFFFFF0u};
  EXPECT_EQ(find_socket_owners(inodes),
            std::vector<std::string>{geteuid() == 0 ? "0" : "-"});
}

TEST(FindSocketOwners, TakesProcessesExitingDuringTheWalkInItsStride) {
  const ExitingHolders exiting;
  const OpenFd udp = hold_udp_socket(AF_INET);
  // The inode of a socket that is gone: nobody holds it, so every process
  // is looked at.
  const std::uint64_t unheld = inode_of(hold_udp_socket(AF_INET).get());
  const std::vector<std::uint64_t> inodes = {inode_of(udp.get()), unheld};
  for (int walk = 0; walk < 30; ++walk) {
    EXPECT_EQ(find_socket_owners(inodes),
              (std::vector<std::string>{our_pid, geteuid() == 0 ? "0" : "-"}))
        << "walk " << walk;
  }
}

}  // namespace

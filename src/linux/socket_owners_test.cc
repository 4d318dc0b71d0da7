#include "socket_owners.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "descriptor_in_flight.h"
#include "exiting_holders.h"
#include "held_sockets.h"
#include "network_namespace.h"
#include "owner_answers.h"
#include "process_access.h"

namespace {

TEST(FindSocketOwners, NamesTheProcessHoldingEachSocketInTheGivenOrder) {
  // The listener is on loopback.
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const OpenFd udp = hold_udp_socket(AF_INET);
  const OpenFd tcp = hold_tcp_listener(AF_INET6);
  const std::vector<std::uint64_t> inodes = {inode_of(udp.get()), 0, inode_of(tcp.get()),
                                             inode_of(udp.get())};
  EXPECT_EQ(owners_of(inodes), (std::vector<std::string>{our_pid, "0", our_pid, our_pid}));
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
  const auto owners = owners_of(inodes);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(owners, std::vector<std::string>{std::to_string(std::min(getpid(), child))});
}

TEST(FindSocketOwners, ShowsZeroOrDashForASocketNobodyIsSeenToHold) {
  // No socket has this inode.
  const std::vector<std::uint64_t> inodes = {0xFFFFFFF0u};
  const NobodySeen nobody;
  const std::vector<std::string> column = owners_of(inodes);
  ASSERT_EQ(column.size(), 1u);
  EXPECT_TRUE(nobody.allows(column[0])) << column[0];
}

TEST(FindSocketOwners, TakesProcessesExitingDuringTheWalkInItsStride) {
  // In a PID namespace of its own, whose processes are all ours to look
  // at: a socket nobody holds shows "0", whatever comes and goes.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace of its own";
  const std::string said = answer_in_pid_namespace([] {
    const ExitingHolders exiting;
    const OpenFd udp = hold_udp_socket(AF_INET);
    // The inode of a socket that is gone: nobody holds it, so every process
    // is looked at.
    const std::uint64_t unheld = inode_of(hold_udp_socket(AF_INET).get());
    const std::vector<std::uint64_t> inodes = {inode_of(udp.get()), unheld};
    const std::vector<std::string> expected = {std::to_string(getpid()), "0"};
    for (int walk = 0; walk < 30; ++walk) {
      const std::vector<std::string> column = owners_among_listed(inodes);
      if (column != expected) {
        return "walk " + std::to_string(walk) + ": " + column.at(0) + " " + column.at(1);
      }
    }
    return std::string();
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "");
}

// When the walk begins, against when it is told the sockets: what it read
// before it was told counts, the lowest holder first; it goes on past the
// first socket's holder for a socket held above it alone; and a socket
// nobody holds is still proven so.
enum class Begun { not_at_all, just_before_told, long_before_told };

class OwnerWalkBegun : public testing::TestWithParam<Begun> {};

TEST_P(OwnerWalkBegun, NamesEachLowestHolderAndProvesNobody) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace of its own";
  const Begun begun = GetParam();
  const std::string said = answer_in_pid_namespace([begun] {
    const OpenFd first = hold_udp_socket(AF_INET);  // ours, and the child's too
    const std::uint64_t unheld = inode_of(hold_udp_socket(AF_INET).get());
    int ready[2];
    if (pipe(ready) != 0) return std::string("pipe failed");
    Child child;
    child.pid = fork();
    if (child.pid == 0) {  // holds a socket of its own too, and tells its inode
      const OpenFd own = hold_udp_socket(AF_INET);
      const std::uint64_t inode = inode_of(own.get());
      (void)!write(ready[1], &inode, sizeof inode);
      for (;;) pause();
    }
    close(ready[1]);
    std::uint64_t childs = 0;
    const bool started = read(ready[0], &childs, sizeof childs) == sizeof childs;
    close(ready[0]);
    if (!started) return std::string("the child did not start");
    OwnerWalk walk;
    // One walker, which stops at our table (the first socket's) until told;
    // one second is long enough here for it to get there.
    if (begun != Begun::not_at_all) walk.begin(1, inode_of(first.get()));
    if (begun == Begun::long_before_told) std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<std::uint64_t> inodes = {inode_of(first.get()), childs, unheld};
    std::vector<OwnerText> shown(inodes.size());
    walk.find(inodes, shown, free_descriptors(), [] { return true; });
    const std::string expected = std::to_string(getpid()) + " " + std::to_string(child.pid) + " 0";
    const std::string got =
        std::string(shown[0].data()) + " " + shown[1].data() + " " + shown[2].data();
    return got == expected ? std::string("right") : got + " for " + expected;
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "right");
}

std::string begun_name(const testing::TestParamInfo<Begun>& info) {
  const char* names[] = {"NotAtAll", "JustBeforeTold", "LongBeforeTold"};
  return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Times, OwnerWalkBegun,
                         testing::Values(Begun::not_at_all, Begun::just_before_told,
                                         Begun::long_before_told),
                         begun_name);

void* wait_forever(void*) {
  for (;;) pause();
}

// The column for a socket that a child holds alone, in a thread that
// outlives main: /proc/PID/fd lists nothing (and is refused to all but
// root), /proc/PID/task/TID/fd has it. The child first becomes `user`'s
// where one is given (root's alone to ask). Beside it, the child's PID, or
// why the child could not be made so.
struct ExitedMainThreadAnswer {
  std::vector<std::string> column;
  std::string holder;
  std::string failure;
};

ExitedMainThreadAnswer ask_about_a_holder_whose_main_thread_exited(
    std::optional<uid_t> user = std::nullopt) {
  int report[2];
  if (pipe(report) != 0) return {{}, {}, "pipe failed"};
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    close(report[0]);
    if (user && !become_user_for_good(*user, *user)) _exit(1);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    pthread_t thread;
    if (udp < 0 || pthread_create(&thread, nullptr, wait_forever, nullptr) != 0) _exit(1);
    const std::uint64_t inode = inode_of(udp);
    (void)!write(report[1], &inode, sizeof inode);
    close(report[1]);
    // What pthread_exit does in the end, without unwinding through the test.
    syscall(SYS_exit, 0);
  }
  close(report[1]);
  std::uint64_t inode = 0;
  const bool got = read(report[0], &inode, sizeof inode) == static_cast<ssize_t>(sizeof inode);
  close(report[0]);
  if (!got)
    return {{},
            {},
            user ? "the child became no other user's or reported no socket"
                 : "the child reported no socket"};
  // Until main has gone, its folder still lists the socket.
  const std::string folder = "/proc/" + std::to_string(child.pid) + "/fd/0";
  for (int tries = 0; tries < 500 && access(folder.c_str(), F_OK) == 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (access(folder.c_str(), F_OK) == 0) return {{}, {}, "main thread did not exit"};
  return {owners_of(std::vector<std::uint64_t>{inode}), std::to_string(child.pid), {}};
}

TEST(FindSocketOwners, NamesAProcessWhoseMainThreadHasExited) {
  const ExitedMainThreadAnswer answer = ask_about_a_holder_whose_main_thread_exited();
  ASSERT_EQ(answer.failure, "");
  EXPECT_EQ(answer.column, std::vector<std::string>{answer.holder});
}

TEST(FindSocketOwners, NamesAProcessWhoseMainThreadHasExitedToItsOwnPlainUser) {
  // Without root the process's own table is refused once main has exited;
  // its threads' tables are not, and they name it.
  if (geteuid() != 0) GTEST_SKIP() << "the test above runs as a plain user here";
  const std::string said = answer_as_nobody([] {
    const ExitedMainThreadAnswer answer = ask_about_a_holder_whose_main_thread_exited();
    if (!answer.failure.empty()) return answer.failure;
    if (answer.column == std::vector<std::string>{answer.holder}) return std::string("named");
    return "showed " + (answer.column.empty() ? std::string("nothing") : answer.column[0]) +
           " for " + answer.holder;
  });
  EXPECT_EQ(said, "named");
}

TEST(FindSocketOwners, NamesAnotherUsersProcessWhoseMainThreadHasExitedToRoot) {
  // Its main thread's table reads empty and its cwd is gone; root may still
  // read its threads' tables, owner or not.
  if (geteuid() != 0) GTEST_SKIP() << "only root may make a process of another user";
  constexpr uid_t kNobody = 65534;
  const ExitedMainThreadAnswer answer = ask_about_a_holder_whose_main_thread_exited(kNobody);
  ASSERT_EQ(answer.failure, "");
  EXPECT_EQ(answer.column, std::vector<std::string>{answer.holder});
}

TEST(FindSocketOwners, NamesTheProcessOfAThreadWithADescriptorTableOfItsOwn) {
  // A thread of ours unshares its table, then opens a socket in it alone.
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t inode = 0;
  bool done = false, failed = false;
  std::thread thread([&] {
    int udp = -1;
    if (unshare(CLONE_FILES) == 0) udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::unique_lock lock(mutex);
    failed = udp < 0;
    inode = udp < 0 ? 0 : inode_of(udp);
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
    if (udp >= 0) close(udp);
  });
  std::vector<std::string> owners;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inode != 0 || failed; });
  }
  if (!failed) {
    const std::vector<std::uint64_t> inodes = {inode};
    owners = owners_of(inodes);
  }
  {
    const std::lock_guard guard(mutex);
    done = true;
  }
  changed.notify_all();
  thread.join();
  ASSERT_FALSE(failed) << "the thread could not unshare its descriptors";
  EXPECT_EQ(owners, std::vector<std::string>{our_pid});
}

// A listener that no process holds: sent over a unix socket that nobody
// reads, then closed. Its inode, while the pair lives.
struct UnheldListener {
  int pair[2] = {-1, -1};
  std::uint64_t inode = 0;
  UnheldListener() {
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const OpenFd listener = hold_tcp_listener(AF_INET);
    if (send_descriptor(pair[0], listener.get())) inode = inode_of(listener.get());
  }
  ~UnheldListener() {
    for (const int fd : pair) {
      if (fd >= 0) close(fd);
    }
  }
};

TEST(FindSocketOwners, GivesASocketOneHolderWhateverElseIsWanted) {
  // We hold a listener only in a thread that unshared its table; a child
  // forked from that thread holds it in its main table. A process's table
  // names the child; asking for a socket nobody holds as well, so that the
  // threads' tables are read, must not change that.
  const UnheldListener unheld;
  ASSERT_NE(unheld.inode, 0u) << "could not put a listener in flight";
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t inode = 0;
  pid_t child = 0;
  bool done = false, failed = false;
  std::thread thread([&] {
    OpenFd listener;
    pid_t forked = -1;
    if (unshare(CLONE_FILES) == 0) {
      listener = hold_tcp_listener(AF_INET);
      forked = fork();
      if (forked == 0) {
        for (;;) pause();
      }
    }
    std::unique_lock lock(mutex);
    failed = forked < 0;
    child = forked;
    inode = failed ? 0 : inode_of(listener.get());
    changed.notify_all();
    changed.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inode != 0 || failed; });
  }
  std::vector<std::string> alone, beside_unheld;
  std::optional<NobodySeen> nobody;
  if (!failed) {
    alone = owners_of(std::vector<std::uint64_t>{inode});
    nobody.emplace();
    beside_unheld = owners_of(std::vector<std::uint64_t>{inode, unheld.inode});
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  {
    const std::lock_guard guard(mutex);
    done = true;
  }
  changed.notify_all();
  thread.join();
  ASSERT_FALSE(failed) << "the thread could not unshare its descriptors and fork";
  // The child's table names it, whichever PID is lower; the threads' tables,
  // read for the socket nobody holds, would name us where ours is.
  EXPECT_EQ(alone, std::vector<std::string>{std::to_string(child)});
  ASSERT_TRUE(nobody.has_value());
  expect_holder_then_nobody(beside_unheld, std::to_string(child), *nobody);
}

}  // namespace

// The owner walk where it costs or fails: a failed allocation on its
// threads, and the folders it opens for a plain user. They replace C or
// C++ library functions for the whole test program, so they stand apart.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "held_sockets.h"
#include "linux/proc_view.h"
#include "owner_answers.h"
#include "process_access.h"
#include "replaced_allocation.h"
#include "socket_owners.h"

// Allocation failures made on purpose, within the walk alone, on whichever
// thread: the test's own allocations around it never fail.
namespace {
std::atomic<long> fail_allocation{-1};  // its number among the walk's; -1: none
std::atomic<bool> fail_every_later{false};
std::atomic<long> allocations_counted{0};
std::atomic<bool> allocation_failed{false};
std::atomic<bool> walking{false};
}  // namespace

bool allocation_should_fail() {
  const long at = fail_allocation.load();
  if (at < 0 || !walking.load()) return false;
  const long number = allocations_counted.fetch_add(1);
  if (number != at && (number < at || !fail_every_later.load())) return false;
  allocation_failed = true;
  return true;
}

namespace {

// The walk's column for `inodes`, with its allocations counted, taking /proc
// to list every process: its tests run in a PID namespace of their own.
std::vector<std::string> counted_walk(std::span<const std::uint64_t> inodes) {
  std::vector<OwnerText> shown(inodes.size());
  const long free = free_descriptors();
  walking = true;
  OwnerWalk().find(inodes, shown, free, [] { return true; });
  walking = false;
  std::vector<std::string> column;
  for (const OwnerText& text : shown) column.emplace_back(text.data());
  return column;
}

}  // namespace

// The folders the walk opens in /proc, counted while `count_proc_opens` is
// set: this open stands in for the C library's, for the whole test program.
namespace {
std::atomic<bool> count_proc_opens{false};
constexpr size_t kMostCounted = 1 << 17;
int proc_opened[kMostCounted];  // the PID of each folder opened, or 0 for /proc itself
std::atomic<size_t> proc_opens{0};
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list rest;
    va_start(rest, flags);
    mode = static_cast<mode_t>(va_arg(rest, int));
    va_end(rest);
  }
  if (count_proc_opens.load() && std::strncmp(path, "/proc/", 6) == 0) {
    const size_t at = proc_opens++;
    if (at < kMostCounted) proc_opened[at] = std::atoi(path + 6);
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

namespace {

// Makes the walk's allocation number `at` fail, and with `every_later` all
// after it too, while it lives.
class FailingAllocations {
 public:
  FailingAllocations(long at, bool every_later) {
    allocations_counted = 0;
    allocation_failed = false;
    fail_every_later = every_later;
    fail_allocation = at;
  }
  ~FailingAllocations() { fail_allocation = -1; }
  bool failed() const { return allocation_failed; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// What goes wrong when the walk's allocations fail at each of a number of
// places, in a PID namespace of its own: "" where nothing does.
std::string fail_allocations_in_a_walk() {
  const OpenFd udp = hold_udp_socket(AF_INET);
  // One nobody holds: every process and every thread's table is looked at.
  const std::uint64_t unheld = inode_of(hold_udp_socket(AF_INET).get());
  const std::vector<std::uint64_t> inodes = {inode_of(udp.get()), unheld};
  const std::string us = std::to_string(getpid());
  const std::vector<std::string> settled = {us, "0"};
  long walk_allocations = 0;
  {
    const FailingAllocations counting(LONG_MAX, false);
    if (counted_walk(inodes) != settled) return "the walk without failures did not settle both";
    walk_allocations = allocations_counted;
  }
  if (walk_allocations <= 10) return "only " + std::to_string(walk_allocations) + " allocations";
  bool kept_a_settled_holder = false, ended_a_walk = false;
  // The last ones are the threads' pass's.
  for (const long at : {0L, 1L, 2L, 3L, 5L, 8L, 13L, walk_allocations / 4, walk_allocations / 2,
                        walk_allocations * 3 / 4, walk_allocations - 5, walk_allocations - 3,
                        walk_allocations - 2, walk_allocations - 1}) {
    for (const bool every_later : {false, true}) {
      std::vector<std::string> owners;
      bool failed;
      {
        const FailingAllocations failing(at, every_later);
        owners = counted_walk(inodes);
        failed = failing.failed();
      }
      const std::string which = "allocation " + std::to_string(at) + (every_later ? " on" : "");
      if (!failed && owners != settled) return which + ": not settled, though nothing failed";
      // A failure the walk goes on past (a thread it could not start, so
      // another reads in its place) may still settle both; any other ends
      // it with a dash for the socket nobody holds.
      if (!failed || owners == settled) continue;
      if (owners.size() != 2 || (owners[0] != us && owners[0] != "-") || owners[1] != "-")
        return which + ": " + (owners.size() == 2 ? owners[0] + " " + owners[1] : "no column");
      kept_a_settled_holder = kept_a_settled_holder || owners[0] == us;
      ended_a_walk = true;
    }
  }
  if (!ended_a_walk) return "no failure ended a walk";
  // Failing in the threads' pass, the first pass's holders stand. Its
  // allocations are a walk's last, so the last of a walk just counted
  // fails.
  if (!kept_a_settled_holder) {
    const FailingAllocations failing(walk_allocations - 1, false);
    const std::vector<std::string> owners = counted_walk(inodes);
    kept_a_settled_holder = failing.failed() && owners.size() == 2 && owners[0] == us;
  }
  return kept_a_settled_holder ? "" : "no failure in the threads' pass kept the first's holder";
}

TEST(FindSocketOwners, AFailedAllocationEndsTheWalkWithADashForWhatItDidNotSettle) {
  // In a PID namespace of its own, so that the count of allocations is the
  // same from one walk to the next, and a socket nobody holds shows "0".
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace of its own";
  const std::string said = answer_in_pid_namespace(fail_allocations_in_a_walk);
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "");
}

// Whether process `pid` is another user's; one gone counts as another's.
bool another_users(int pid) {
  struct stat status;
  const std::string folder = "/proc/" + std::to_string(pid);
  return stat(folder.c_str(), &status) != 0 || status.st_uid != geteuid();
}

int other_users_processes_now() {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    count += pid > 0 && another_users(pid);
  }
  closedir(proc);
  return count;
}

// Other users' processes there were and the /proc folders of theirs
// opened, as "PROCESSES OPENS", for a walk after a socket nobody holds; or
// why not. Our own processes, whose threads are looked into, may be many
// where other programs of ours run, so they are left out of both.
std::string count_opens_of_a_walk() {
  const int processes = other_users_processes_now();
  proc_opens = 0;
  count_proc_opens = true;
  const auto owners = owners_of(std::vector<std::uint64_t>{0xFFFFFFF0u});
  count_proc_opens = false;
  if (owners != std::vector<std::string>{"-"}) {
    return "the walk did not answer \"-\" but " + (owners.empty() ? "nothing" : owners[0]);
  }
  if (proc_opens > kMostCounted) return "more opens than counted";
  long opens = 0;
  for (size_t at = 0; at < proc_opens; ++at) {
    opens += proc_opened[at] == 0 || another_users(proc_opened[at]);
  }
  return std::to_string(processes) + " " + std::to_string(opens);
}

TEST(FindSocketOwners, LooksAtEachProcessOnceWhereItsDescriptorsAreClosedToUs) {
  // A plain user asking about a socket nobody holds: another user's process,
  // which could not be looked into the first time, is not looked at again
  // for its threads.
  std::string said;
  if (geteuid() == 0 && getuid() == 0) {
    said = answer_as_nobody(count_opens_of_a_walk);
  } else {
    if (may_look_into_every_process()) GTEST_SKIP() << "every process's descriptors are open to us";
    said = count_opens_of_a_walk();
  }
  long processes = 0, opens = 0;
  ASSERT_EQ(std::sscanf(said.c_str(), "%ld %ld", &processes, &opens), 2) << said;
  EXPECT_LE(opens, processes * 5 / 4 + 10) << processes << " other users' processes";
}

}  // namespace

// The owner walk on big descriptor tables, whose likely numbers it reads
// without listing them: a socket among them, on the first number past
// them, or far past them behind numbers not open, and the lowest of many
// holders, with a big table, answering last; on a kernel that tells a
// folder's size, one that does not (before Linux 6.2), and one where the
// listing's offset cannot be set. The last two replace C library functions
// for the whole test program, so these tests stand apart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "held_sockets.h"
#include "owner_answers.h"
#include "socket_owners.h"

namespace {
std::atomic<bool> hide_folder_sizes{false};
std::atomic<bool> refuse_offsets{false};
}  // namespace

// As a kernel before 6.2 answers: a directory's size is 0.
extern "C" int fstat(int fd, struct stat* status) {
  const int result = static_cast<int>(syscall(SYS_newfstatat, fd, "", status, AT_EMPTY_PATH));
  if (result == 0 && hide_folder_sizes.load() && S_ISDIR(status->st_mode)) status->st_size = 0;
  return result;
}

extern "C" off_t lseek(int fd, off_t offset, int whence) {
  if (refuse_offsets.load()) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<off_t>(syscall(SYS_lseek, fd, offset, whence));
}

namespace {

enum class Kernel { TellsSizes, RefusesOffsets, HidesSizes };

struct TableCase {
  const char* name;
  int open_below;            // descriptors 0 to this, less one, are open
  int holes_from, holes_to;  // then these are closed, the last one not
  int socket_at;             // and the socket is held on this number
};
void PrintTo(const TableCase& table, std::ostream* out) { *out << table.name; }

const TableCase kTables[] = {
    {"AmongTheLikelyNumbers", 300, 0, 0, 150},
    // One hole below makes the table's size the socket's own number.
    {"OnTheFirstNumberPastThem", 300, 50, 51, 300},
    {"FarPastThemBehindNumbersNotOpen", 300, 100, 200, 1000},
};

// A child laid out as `table` says, the one holder of a socket; an inode
// of 0 where it could not be made so.
struct HeldInATable {
  Child child;
  std::uint64_t inode = 0;
};

void hold_in_a_table(const TableCase& table, HeldInATable& held) {
  const OpenFd udp = hold_udp_socket(AF_INET);  // ours closes on return
  int ready[2];
  if (udp.get() < 0 || pipe(ready) != 0) return;
  held.child.pid = fork();
  if (held.child.pid == 0) {
    constexpr int kSocket = 1010, kReady = 1011;  // out of the table's way
    if (dup2(udp.get(), kSocket) < 0 || dup2(ready[1], kReady) < 0) _exit(1);
    syscall(SYS_close_range, 0, kSocket - 1, 0);
    syscall(SYS_close_range, kReady + 1, ~0U, 0);
    const int null = open("/dev/null", O_RDONLY);
    for (int fd = 0; fd < table.open_below; ++fd) {
      if (fd != null && dup2(null, fd) < 0) _exit(1);
    }
    for (int fd = table.holes_from; fd < table.holes_to; ++fd) close(fd);
    if (dup2(kSocket, table.socket_at) < 0) _exit(1);
    close(kSocket);
    close(kReady);  // the end of the pipe tells the test the table is laid out
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  const bool made = held.child.pid > 0 && read(ready[0], &byte, 1) == 0;
  close(ready[0]);
  const std::string socket_link =
      "/proc/" + std::to_string(held.child.pid) + "/fd/" + std::to_string(table.socket_at);
  char link[64];
  if (made && readlink(socket_link.c_str(), link, sizeof link) > 0)
    held.inode = inode_of(udp.get());
}

class FindSocketOwnersInABigTable : public testing::TestWithParam<std::tuple<TableCase, Kernel>> {
 protected:
  void TearDown() override {
    hide_folder_sizes = false;
    refuse_offsets = false;
  }
};

TEST_P(FindSocketOwnersInABigTable, NamesItsHolder) {
  const auto& [table, kernel] = GetParam();
  HeldInATable held;
  hold_in_a_table(table, held);
  ASSERT_NE(held.inode, 0u) << "the child's table could not be laid out";
  hide_folder_sizes = kernel == Kernel::HidesSizes;
  refuse_offsets = kernel == Kernel::RefusesOffsets;
  const std::vector<std::string> column = owners_of(std::vector<std::uint64_t>{held.inode});
  hide_folder_sizes = false;
  refuse_offsets = false;
  EXPECT_EQ(column, std::vector<std::string>{std::to_string(held.child.pid)});
}

std::string case_name(const testing::TestParamInfo<std::tuple<TableCase, Kernel>>& info) {
  const auto& [table, kernel] = info.param;
  const char* kernels[] = {"", "OffsetsRefused", "SizesHidden"};
  return std::string(table.name) + kernels[static_cast<int>(kernel)];
}

INSTANTIATE_TEST_SUITE_P(Layouts, FindSocketOwnersInABigTable,
                         testing::Combine(testing::ValuesIn(kTables),
                                          testing::Values(Kernel::TellsSizes,
                                                          Kernel::RefusesOffsets,
                                                          Kernel::HidesSizes)),
                         case_name);

// One of our sockets comes before many thousands of other descriptors
// here, one after them, and dozens of children, with higher PIDs, hold
// those sockets alone: theirs are read long before ours is. The walk must
// still read all of ours. (On a machine with one CPU it reads ours first
// anyway.) Says what went wrong, or "" where nothing did.
std::string walk_below_higher_holders() {
  constexpr int kOthers = 12000, kChildren = 40;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
  const rlimit raised{std::max<rlim_t>(limit.rlim_max, kOthers + 100),
                      std::max<rlim_t>(limit.rlim_max, kOthers + 100)};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) return "skip: cannot open enough descriptors";
  const OpenFd first = hold_udp_socket(AF_INET);
  std::vector<OpenFd> others;
  for (int i = 0; i < kOthers; ++i) others.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const OpenFd udp = hold_udp_socket(AF_INET);
  int ready[2];
  if (others.back().get() < 0 || pipe2(ready, O_CLOEXEC) != 0) return "could not open enough";
  std::vector<Child> children(kChildren);
  for (Child& child : children) {
    child.pid = fork();
    if (child.pid == 0) {
      dup2(udp.get(), 0);
      dup2(ready[1], 1);
      dup2(first.get(), 2);
      close_range(3, ~0U, 0);
      (void)!write(1, "x", 1);
      for (;;) pause();
    }
  }
  close(ready[1]);
  for (int i = 0; i < kChildren; ++i) {
    char byte;
    if (read(ready[0], &byte, 1) != 1) return "a child did not start";
  }
  close(ready[0]);
  pid_t lowest = getpid();
  for (const Child& child : children) lowest = std::min(lowest, child.pid);

  // On all CPUs, and on one or two, where every walker shares a big folder
  // and, where the kernel hides its size, its lister reads as it lists. The
  // walk's threads take this thread's CPUs.
  cpu_set_t all;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return "sched_getaffinity failed";
  std::vector<cpu_set_t> cpu_sets = {all};
  cpu_set_t few;
  CPU_ZERO(&few);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&few) < 2; ++cpu) {
    if (!CPU_ISSET(cpu, &all)) continue;
    CPU_SET(cpu, &few);
    cpu_sets.push_back(few);
  }
  const std::vector<std::uint64_t> inodes = {inode_of(first.get()), inode_of(udp.get())};
  const std::vector<std::string> lowest_for_both(2, std::to_string(lowest));
  for (const bool sizes_hidden : {false, true}) {
    for (const cpu_set_t& cpus : cpu_sets) {
      if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) return "sched_setaffinity failed";
      for (int walk = 0; walk < 3; ++walk) {
        hide_folder_sizes = sizes_hidden;
        const std::vector<std::string> column = owners_of(inodes);
        hide_folder_sizes = false;
        if (column == lowest_for_both) continue;
        return "walk " + std::to_string(walk) + " on " + std::to_string(CPU_COUNT(&cpus)) +
               " CPUs" + (sizes_hidden ? ", sizes hidden" : "") + ": " + column.at(0) + " " +
               column.at(1) + " for " + lowest_for_both[0];
      }
    }
  }
  return "";
}

TEST(FindSocketOwners, TheLowestHolderWinsThoughHigherOnesAnswerFirst) {
  // In a PID namespace of its own, so that the walk reads these processes
  // alone, whatever else runs on the machine.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace of its own";
  const std::string said = answer_in_pid_namespace(walk_below_higher_holders);
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "");
}

}  // namespace

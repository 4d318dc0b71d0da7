// The real binary through a pipe, at its limits and under faults made for
// real: few descriptors, netlink refused, /proc/net hidden, a table that
// changes while it is read, an allocation that fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child_faults.h"
#include "child_process.h"
#include "exiting_holders.h"
#include "held_sockets.h"
#include "machine_sockets.h"
#include "network_namespace.h"
#include "owner_answers.h"
#include "portcheck_answer.h"

namespace {

ChildResult run_portcheck(const std::string& input, ChildOptions options = {}) {
  return run_portcheck_checked(PORTCHECK_BINARY, input, std::move(options));
}

// A descriptor limit as low as a shell's `ulimit -n` can make it: every
// table is still read, and every holder still named, or at the lowest
// limits shown as unknown.
struct LowLimitCase {
  const char* name;
  rlim_t limit;
  bool refuse_netlink;
  bool owner_may_be_unknown = false;
};

void PrintTo(const LowLimitCase& c, std::ostream* os) { *os << c.name; }

class PortcheckLowDescriptorLimit : public testing::TestWithParam<LowLimitCase> {};

// The sanitizers' runtime checks memory through a pipe of its own (the
// vptr check, the first time a thread's state is deleted, say), and reports
// a fault that is none where the pipe cannot be made. Below 1,024 the walk
// holds as many folders as the limit leaves it, so at every limit here the
// program may have all its descriptors open at once.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_P(PortcheckLowDescriptorLimit, LosesNoTableAndNoHolder) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers need descriptors of their own beside the program's, "
                    "which uses every one this limit allows";
  }
  const OneSocketPerTable held;
  ChildOptions options;
  options.open_files_limit = GetParam().limit;
  options.refuse_netlink = GetParam().refuse_netlink;
  // Several runs, as the walk's threads meet the limit at different times.
  for (int run = 0; run < 5; ++run) {
    std::vector<std::string> lines =
        answer_lines(run_portcheck(std::to_string(held.port) + "\n", options).output);
    for (size_t i = 0; GetParam().owner_may_be_unknown && i < lines.size() && i < held.lines.size();
         ++i) {
      const std::string unknown =
          held.lines[i].substr(0, held.lines[i].size() - our_pid.size()) + "-";
      if (lines[i] == unknown) lines[i] = held.lines[i];
    }
    EXPECT_EQ(lines, held.lines) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PortcheckLowDescriptorLimit,
    testing::Values(LowLimitCase{"Sixteen", 16, false}, LowLimitCase{"Twelve", 12, false},
                    LowLimitCase{"TwelveFromProc", 12, true}, LowLimitCase{"Six", 6, false},
                    LowLimitCase{"SixFromProc", 6, true}, LowLimitCase{"Five", 5, false, true},
                    LowLimitCase{"FiveFromProc", 5, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// In a PID namespace of its own: 24 processes of 300 descriptors each, then
// a listener's one holder above them, then the program, started with all
// but `free` of its 1,024 descriptors open. Says what went wrong in the
// first run that went wrong, or "" where none did.
std::string walk_big_tables_with_few_descriptors_free(const std::vector<int>& free_counts) {
  if (const auto why = mount_proc_of_our_own()) return "skip: a /proc of its own: " + *why;
  constexpr int kBigTables = 24, kDescriptorsEach = 300;
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return "pipe failed";
  std::vector<Child> holders(kBigTables + 1);
  OpenFd listener = hold_tcp_listener(AF_INET);
  const std::uint16_t port = local_port_of(listener.get());
  for (int i = 0; i <= kBigTables; ++i) {
    holders[i].pid = fork();
    if (holders[i].pid == 0) {
      if (i < kBigTables) close(listener.get());
      for (int fd = 0; i < kBigTables && fd < kDescriptorsEach; ++fd) open("/dev/null", O_RDONLY);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    if (holders[i].pid < 0) return "fork failed";
  }
  listener = OpenFd();  // the last child is its one holder
  close(ready[1]);
  char byte;
  for (int i = 0; i <= kBigTables; ++i) {
    if (read(ready[0], &byte, 1) != 1) return "a holder did not start";
  }
  close(ready[0]);
  const std::string listening =
      line("TCP", endpoint(AF_INET, "127.0.0.1", port), "0.0.0.0:0", "LISTENING", "");
  const std::string holder = std::to_string(holders.back().pid);
  for (const int free : free_counts) {
    for (int run = 0; run < 5; ++run) {
      ChildOptions options;
      options.input = std::to_string(port) + "\n";
      options.open_files_limit = 1024;
      options.free_descriptors = free;
      options.time_limit = std::chrono::seconds{10};
      const ChildResult result = run_child({PORTCHECK_BINARY}, options);
      const bool ended = result.exited_with(0) && result.output.ends_with(kKeyRequest);
      const std::vector<std::string> lines =
          ended ? answer_lines(result.output) : std::vector<std::string>{};
      if (lines.size() == 1 && (lines[0] == listening + holder || lines[0] == listening + "-")) {
        continue;
      }
      return std::to_string(free) + " free, run " + std::to_string(run) +
             (result.timed_out ? " (timed out)" : "") + ":\n" + result.output + result.errors;
    }
  }
  return "";
}

TEST(Portcheck, EndsWithItsAnswerWhereFewDescriptorsAreFreeBesideBigTables) {
  // Every place the walk may take is soon held by a big table above a
  // process it has not looked at yet: it must still end, and say what it
  // knows.
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  const std::string said = answer_in_child([] {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      return std::string("skip: unshare(CLONE_NEWPID | CLONE_NEWNS): ") + std::strerror(errno);
    }
    return answer_in_child([] {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      return walk_big_tables_with_few_descriptors_free({2, 3, 4, 6});
    });
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "");
}

TEST(Portcheck, ListsEveryLineWithItsOwnerUnderATightLimitOnItsAddressSpace) {
  // Each thread's own malloc arena and stack took more than this limit
  // leaves: the tables ended early for want of memory.
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve far more address space than the limit";
  constexpr int kConnections = 9000;  // the hard limit on descriptors here is 20,000
  rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit raised{std::max<rlim_t>(files.rlim_cur, 2 * kConnections + 100), files.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot open enough descriptors";
  {
    // Every line on ::1 mentions ":1": both ends of each connection, and the listener.
    const OpenFd listener = hold_tcp_listener(AF_INET6);
    std::vector<TcpConnection> connections;
    for (int i = 0; i < kConnections; ++i) {
      connections.push_back(connect_on_loopback(AF_INET6, listener));
    }
    const std::vector<std::string> whole = answer_lines(run_portcheck("1\n").output);
    ASSERT_EQ(whole.size(), 2u * kConnections + 1);
    ChildOptions options;
    options.address_space_limit = rlim_t{24} << 20;
    const std::vector<std::string> limited = answer_lines(run_portcheck("1\n", options).output);
    EXPECT_EQ(limited.size(), whole.size());
    EXPECT_TRUE(limited == whole) << (limited.empty() ? "" : limited.back());
  }
  setrlimit(RLIMIT_NOFILE, &files);
}

TEST(Portcheck, ListsTheSameLinesFromProcWhereNetlinkIsRefused) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const HeldTcpConnection tcp = hold_tcp_connection(AF_INET6);
  const OpenFd udp = hold_udp_socket(AF_INET, tcp.port);
  const std::string input = std::to_string(tcp.port) + "\n";
  const auto from_netlink = answer_lines(run_portcheck(input).output);
  ChildOptions options;
  options.refuse_netlink = true;
  EXPECT_EQ(sorted(answer_lines(run_portcheck(input, options).output)), sorted(from_netlink));
  EXPECT_EQ(from_netlink.size(), 4u);
}

TEST(Portcheck, SaysWhyTheTableIsUnreadableThenProbes) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  ChildOptions options;
  options.refuse_netlink = true;
  options.hide_proc_net = true;
  if (const auto why = why_faults_cannot_be_made(options)) {
    GTEST_SKIP() << "cannot hide /proc/net here: " << *why;
  }
  options.input = std::to_string(unused_port()) + "\n";
  const ChildResult result = run_child({PORTCHECK_BINARY}, options);
  ASSERT_TRUE(result.exited_with(0)) << "wait status " << result.wait_status << "\n"
                                     << result.output << result.errors;
  const std::string port = options.input.substr(0, options.input.size() - 1);
  EXPECT_EQ(result.output,
            std::string(kPrompt) +
                "cannot read the connection table (/proc/net/tcp, /proc/net/tcp6, /proc/net/udp, "
                "/proc/net/udp6): netlink: Operation not permitted; /proc/net/tcp: No such file "
                "or directory\n"
                "bind 0, port:" +
                port + "\nno error\n" + kKeyRequest);
}

// A /proc/net that holds only some of the four tables, read where netlink
// is refused. A table that this kernel does not have, as one booted with
// ipv6.disable=1 has no tcp6 and no udp6, is empty; one that fails for
// any other reason is named, with its own reason: those that fail alike
// on one line, the others on a line each, in table order.
struct PartialProcNetCase {
  const char* name;
  std::vector<ProcNetEntry> proc_net;
  bool ipv4_sockets_on_the_port;
  std::vector<std::string> unreadable;  // the lines that say so
};

void PrintTo(const PartialProcNetCase& c, std::ostream* os) { *os << c.name; }

class PortcheckPartialProcNet : public testing::TestWithParam<PartialProcNetCase> {};

TEST_P(PortcheckPartialProcNet, ReadsTheTablesThereAndNamesEachThatFails) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  ChildOptions options;
  options.refuse_netlink = true;
  options.proc_net_holding = GetParam().proc_net;
  if (const auto why = why_faults_cannot_be_made(options)) {
    GTEST_SKIP() << "cannot make /proc/net over again here: " << *why;
  }
  const std::uint16_t port = unused_port();
  OpenFd tcp, udp;
  std::string expected = kPrompt;
  if (GetParam().ipv4_sockets_on_the_port) {
    tcp = hold_tcp_listener(AF_INET, port);
    udp = hold_udp_socket(AF_INET, port);
    expected +=
        line("TCP", endpoint(AF_INET, "127.0.0.1", port), "0.0.0.0:0", "LISTENING", our_pid) +
        "\n" + line("UDP", endpoint(AF_INET, "0.0.0.0", port), "*:*", "", our_pid) + "\n";
  }
  for (const std::string& unreadable : GetParam().unreadable) expected += unreadable + "\n";
  if (!GetParam().ipv4_sockets_on_the_port) {
    expected += "bind 0, port:" + std::to_string(port) + "\nno error\n";
  }
  expected += kKeyRequest;
  const ChildResult result = run_portcheck(std::to_string(port) + "\n", options);
  EXPECT_EQ(result.output, expected);
}

constexpr char kRefused[] = "netlink: Operation not permitted";

INSTANTIATE_TEST_SUITE_P(
    Tables, PortcheckPartialProcNet,
    testing::Values(
        PartialProcNetCase{"WithoutIpv6ListsTheIpv4Lines", {{"tcp"}, {"udp"}}, true, {}},
        PartialProcNetCase{"WithoutIpv6Probes", {{"tcp"}, {"udp"}}, false, {}},
        PartialProcNetCase{"Tcp6AFolderBesideTheIpv4Lines",
                           {{"tcp"}, {"tcp6", ProcNetEntry::folder}, {"udp"}},
                           true,
                           {"cannot read the connection table (/proc/net/tcp6): " +
                            std::string(kRefused) + "; /proc/net/tcp6: Is a directory"}},
        PartialProcNetCase{"Tcp6AFolderThenTheProbe",
                           {{"tcp"}, {"tcp6", ProcNetEntry::folder}, {"udp"}},
                           false,
                           {"cannot read the connection table (/proc/net/tcp6): " +
                            std::string(kRefused) + "; /proc/net/tcp6: Is a directory"}},
        PartialProcNetCase{
            "Ipv6TablesFailingAlikeShareALine",
            {{"tcp"}, {"tcp6", ProcNetEntry::folder}, {"udp"}, {"udp6", ProcNetEntry::folder}},
            false,
            {"cannot read the connection table (/proc/net/tcp6, /proc/net/udp6): " +
             std::string(kRefused) + "; /proc/net/tcp6: Is a directory"}},
        PartialProcNetCase{
            "Ipv6TablesFailingDifferentlyALineEach",
            {{"tcp"}, {"tcp6", ProcNetEntry::folder}, {"udp"}, {"udp6", ProcNetEntry::link_loop}},
            false,
            {"cannot read the connection table (/proc/net/tcp6): " + std::string(kRefused) +
                 "; /proc/net/tcp6: Is a directory",
             "cannot read the connection table (/proc/net/udp6): " + std::string(kRefused) +
                 "; /proc/net/udp6: Too many levels of symbolic links"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Portcheck, ShowsEachSocketOnceWhileTheTableChanges) {
  // The churn would make other tests' listings miss sockets.
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const ExitingHolders exiting(6, true);
  const OpenFd held = hold_udp_socket(AF_INET, unused_port());
  // Two digits: many lines, from many slots of the table.
  const std::string wanted = std::to_string(local_port_of(held.get())).substr(0, 2);
  ChildOptions from_proc;
  from_proc.refuse_netlink = true;
  for (int run = 0; run < 20; ++run) {
    for (const ChildOptions& options : {ChildOptions{}, from_proc}) {
      const auto lines = answer_lines(run_portcheck(wanted + "\n", options).output);
      const auto in_order = sorted(lines);
      const auto repeated = std::adjacent_find(in_order.begin(), in_order.end());
      EXPECT_EQ(repeated, in_order.end())
          << "run " << run << (options.refuse_netlink ? ", from /proc" : ", by netlink")
          << ", twice: " << (repeated == in_order.end() ? std::string() : *repeated);
    }
  }
}

// Memory that runs short: one allocation fails, each in turn, wherever it
// falls in a run. The table holds only lines in TIME_WAIT, which no process
// holds, so none is looked for among the processes and every allocation
// is the tables' or the search's own.
TEST(Portcheck, EndsTheTableNotTheRunWhereAnAllocationFails) {
  if (!enter_network_of_our_own()) GTEST_SKIP() << "needs a network namespace of its own";
  constexpr std::uint8_t kTimeWait = 6;
  const std::uint16_t port = 40404;
  for (const int family : {AF_INET, AF_INET6}) {
    const OpenFd listener = hold_tcp_listener(family, port);
    for (int i = 0; i < 3; ++i) {
      TcpConnection closed = connect_on_loopback(family, listener);
      closed.client = OpenFd();
      closed.server = OpenFd();
    }
  }
  wait_for_state(port, kTimeWait, 6);
  const std::string input = std::to_string(port) + "\n";
  const std::vector<std::string> whole = answer_lines(run_portcheck(input).output);
  ASSERT_EQ(whole.size(), 6u);

  const std::string failure = "cannot read the connection table (";
  int failed_runs = 0;
  for (int allocation = 1; allocation < 5000; ++allocation) {
    setenv("PORTCHECK_FAILING_ALLOCATION", std::to_string(allocation).c_str(), 1);
    ChildOptions options;
    options.input = input;
    const ChildResult result = run_child({PORTCHECK_FAILING_ALLOCATION_BINARY}, options);
    unsetenv("PORTCHECK_FAILING_ALLOCATION");
    ASSERT_TRUE(result.exited_with(0))
        << "allocation " << allocation << ": wait status " << result.wait_status << "\n"
        << result.errors;
    if (result.errors.empty()) {
      // Past the last allocation of the run: nothing failed.
      EXPECT_EQ(answer_lines(result.output), whole);
      break;
    }
    ++failed_runs;
    ASSERT_EQ(result.errors, "failing allocation made to fail\n") << "allocation " << allocation;
    // The lines known, in order; one line for the tables that ended early;
    // the probe where no line was shown.
    std::vector<std::string> lines = answer_lines(result.output), shown, reports;
    bool probed = false;
    for (const std::string& line : lines) {
      if (line.rfind(failure, 0) == 0) {
        reports.push_back(line);
      } else if (line == "bind 0, port:" + std::to_string(port) || line == "no error") {
        probed = true;
      } else {
        shown.push_back(line);
      }
    }
    auto next = whole.begin();
    for (const std::string& line : shown) next = std::find(next, whole.end(), line);
    EXPECT_TRUE(shown.empty() || next != whole.end())
        << "allocation " << allocation << ", not the lines in order:\n"
        << result.output;
    EXPECT_LE(reports.size(), 1u) << "allocation " << allocation << ":\n" << result.output;
    if (shown.size() < whole.size()) {
      ASSERT_EQ(reports.size(), 1u) << "allocation " << allocation << ":\n" << result.output;
      EXPECT_NE(reports[0].find("Cannot allocate memory"), std::string::npos) << reports[0];
    }
    EXPECT_EQ(probed, shown.empty()) << "allocation " << allocation << ":\n" << result.output;
  }
  EXPECT_GT(failed_runs, 20) << "allocations made to fail";
}

}  // namespace

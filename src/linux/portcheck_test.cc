// The real binary through a pipe, against sockets the test really holds.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "exiting_holders.h"
#include "held_sockets.h"
#include "machine_sockets.h"
#include "network_namespace.h"
#include "netstat_line.h"
#include "portcheck_answer.h"
#include "socket_table.h"

namespace {

using namespace std::chrono_literals;

ChildResult run_portcheck(const std::string& input, ChildOptions options = {}) {
  return run_portcheck_checked(PORTCHECK_BINARY, input, std::move(options));
}

std::string free_port_answer(int port) {
  return std::string(kPrompt) + "bind 0, port:" + std::to_string(port) + "\nno error\n" +
         kKeyRequest;
}

TEST(Portcheck, ProbesAFreePortAndSaysSo) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int port = unused_port();
  EXPECT_EQ(run_portcheck(std::to_string(port) + "\n").output, free_port_answer(port));
}

TEST(Portcheck, ReadsOnlyTheNumberAndAsksOnlyOnce) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int port = unused_port();
  EXPECT_EQ(run_portcheck("  " + std::to_string(port) + " 80 and more\n").output,
            free_port_answer(port));
}

class PortcheckFamily : public testing::TestWithParam<int> {};

TEST_P(PortcheckFamily, ShowsATcpListenerAndItsConnectionWithOurPid) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int family = GetParam();
  const char* loopback = family == AF_INET ? "127.0.0.1" : "::1";
  const char* any = family == AF_INET ? "0.0.0.0" : "::";
  const HeldTcpConnection held = hold_tcp_connection(family);
  const std::string server = endpoint(family, loopback, held.port);
  const std::string client = endpoint(family, loopback, held.client_port);

  const ChildResult result = run_portcheck(std::to_string(held.port) + "\n");
  EXPECT_EQ(sorted(answer_lines(result.output)),
            sorted({line("TCP", server, endpoint(family, any, 0), "LISTENING", our_pid),
                    line("TCP", server, client, "ESTABLISHED", our_pid),
                    line("TCP", client, server, "ESTABLISHED", our_pid)}))
      << "the probe must not run when lines matched";
}

TEST_P(PortcheckFamily, ShowsAUdpSocketWithOurPidAndDoesNotProbe) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int family = GetParam();
  const OpenFd held = hold_udp_socket(family, unused_port());
  const int port = local_port_of(held.get());
  const ChildResult result = run_portcheck(std::to_string(port) + "\n");
  EXPECT_EQ(answer_lines(result.output),
            std::vector<std::string>{line(
                "UDP", endpoint(family, family == AF_INET ? "0.0.0.0" : "::", port), "*:*", "",
                our_pid)});
}

INSTANTIATE_TEST_SUITE_P(Families, PortcheckFamily, testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

// One socket in each of the four tables, all on one port, opened in the
// reverse of the listing order so the kernel's own order cannot pass for
// ours; and the lines portcheck must show for them.
struct OneSocketPerTable {
  std::uint16_t port = unused_port();
  OpenFd udp6 = hold_udp_socket(AF_INET6, port);
  OpenFd udp4 = hold_udp_socket(AF_INET, port);
  OpenFd tcp6 = hold_tcp_listener(AF_INET6, port);
  OpenFd tcp4 = hold_tcp_listener(AF_INET, port);
  std::vector<std::string> lines = {
      line("TCP", endpoint(AF_INET, "127.0.0.1", port), "0.0.0.0:0", "LISTENING", our_pid),
      line("TCP", endpoint(AF_INET6, "::1", port), "[::]:0", "LISTENING", our_pid),
      line("UDP", endpoint(AF_INET, "0.0.0.0", port), "*:*", "", our_pid),
      line("UDP", endpoint(AF_INET6, "::", port), "*:*", "", our_pid)};
};

TEST(Portcheck, ListsTcpThenTcp6ThenUdpThenUdp6) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const OneSocketPerTable held;
  EXPECT_EQ(answer_lines(run_portcheck(std::to_string(held.port) + "\n").output), held.lines);
}

// Waits until the table shows `count` sockets in `state` on `port`, so the
// kernel has finished the handshake that leads there.
void wait_for_state(std::uint16_t port, std::uint8_t state, int count) {
  for (int tries = 0; tries < 200; ++tries) {
    int seen = 0;
    for_each_machine_socket([&](const SocketRecord& socket) {
      seen += socket.state == state && (socket.local_port == port || socket.remote_port == port);
    });
    if (seen >= count) return;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no socket on port " << port << " reached state " << int{state};
}

TEST(Portcheck, NamesTcpStatesMadeForRealAsWindowsDoes) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  constexpr std::uint8_t kFinWait2 = 5, kTimeWait = 6, kCloseWait = 8;
  const OpenFd listener = hold_tcp_listener(AF_INET, unused_port());
  const std::uint16_t port = local_port_of(listener.get());
  const TcpConnection open = connect_on_loopback(AF_INET, listener);
  // Half closed by the client: it waits in FIN_WAIT_2, the server in CLOSE_WAIT.
  const TcpConnection half_closed = connect_on_loopback(AF_INET, listener);
  shutdown(half_closed.client.get(), SHUT_WR);
  // Closed by the client first: it alone is left, in TIME_WAIT, held by no process.
  TcpConnection closed = connect_on_loopback(AF_INET, listener);
  closed.client = OpenFd();
  wait_for_state(port, kFinWait2, 2);
  closed.server = OpenFd();
  wait_for_state(port, kTimeWait, 1);
  wait_for_state(port, kCloseWait, 1);

  const std::string server = endpoint(AF_INET, "127.0.0.1", port);
  const auto client = [](const TcpConnection& c) {
    return endpoint(AF_INET, "127.0.0.1", c.client_port);
  };
  EXPECT_EQ(sorted(answer_lines(run_portcheck(std::to_string(port) + "\n").output)),
            sorted({line("TCP", server, "0.0.0.0:0", "LISTENING", our_pid),
                    line("TCP", server, client(open), "ESTABLISHED", our_pid),
                    line("TCP", client(open), server, "ESTABLISHED", our_pid),
                    line("TCP", client(half_closed), server, "FIN_WAIT_2", our_pid),
                    line("TCP", server, client(half_closed), "CLOSE_WAIT", our_pid),
                    line("TCP", client(closed), server, "TIME_WAIT", "0")}));
}

TEST(Portcheck, MatchesThePortAsPlainText) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  // A search for the first four digits finds the five-digit port too.
  const OpenFd held = hold_tcp_listener(AF_INET, unused_port());
  const std::string port = std::to_string(local_port_of(held.get()));
  const std::string expected =
      line("TCP", endpoint(AF_INET, "127.0.0.1", std::stoi(port)), "0.0.0.0:0", "LISTENING",
           our_pid);
  const auto lines = answer_lines(run_portcheck(port.substr(0, 4) + "\n").output);
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end());
  for (const std::string& shown : lines) {
    EXPECT_NE(shown.find(":" + port.substr(0, 4)), std::string::npos) << shown;
  }
}

struct InputCase {
  const char* name;  // the test's name, where the input is too long to be one
  std::string input;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class PortcheckOutOfRange : public testing::TestWithParam<InputCase> {};

TEST_P(PortcheckOutOfRange, SearchesThenRejectsTheNumber) {
  EXPECT_EQ(run_portcheck(GetParam().input).output,
            std::string(kPrompt) + "input error\n" + kKeyRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PortcheckOutOfRange,
    testing::Values(InputCase{"Negative", "-5\n"}, InputCase{"JustAbove", "65536\n"},
                    InputCase{"Beyond32Bits", "99999999999\n"},
                    InputCase{"Below32Bits", "-99999999999\n"},
                    InputCase{"AMillionDigits", std::string(1000000, '9') + "\n"},
                    InputCase{"AMillionDigitsAfterAMinus", "-" + std::string(1000000, '7')}),
    [](const auto& info) { return std::string(info.param.name); });

// Our listener's foreign address ends in ":0", so a search for 0 finds it.
void expect_a_search_for_port_zero(const std::string& input, ChildOptions options = {}) {
  const OpenFd held = hold_tcp_listener(AF_INET);
  const std::string ours = line("TCP", endpoint(AF_INET, "127.0.0.1", local_port_of(held.get())),
                                "0.0.0.0:0", "LISTENING", our_pid);
  const auto lines = answer_lines(run_portcheck(input, options).output);
  EXPECT_NE(std::find(lines.begin(), lines.end(), ours), lines.end());
  for (const std::string& shown : lines) {
    EXPECT_NE(shown.find(":0"), std::string::npos) << shown;
  }
}

class PortcheckNoNumber : public testing::TestWithParam<std::string> {};

TEST_P(PortcheckNoNumber, SearchesForPortZero) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  expect_a_search_for_port_zero(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Inputs, PortcheckNoNumber,
                         testing::Values("abc\n", "", "\n\n", "+\n", "-\n", "- 80\n",
                                         std::string("\0" "80\n", 4), "\x01\xff\x80" "80\n"));

TEST(Portcheck, SearchesForPortZeroWithStandardInputClosed) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  ChildOptions options;
  options.start_without_standard_input = true;
  expect_a_search_for_port_zero("", options);
}

bool unprivileged_ports_start_above(int port) {
  std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int first = 1024;
  setting >> first;
  return first > port;
}

// A port below 1024 that no line of the table mentions, so that portcheck
// goes on to the probe.
int unmentioned_low_port() {
  for (int port = 999; port >= 100; --port) {
    const std::string text = ":" + std::to_string(port);
    bool mentioned = false;
    for_each_machine_socket([&](const SocketRecord& socket) {
      mentioned = mentioned || format_netstat_line(socket).find(text) != std::string::npos;
    });
    if (!mentioned) return port;
  }
  return 0;
}

TEST(Portcheck, ReportsAFailedBindWithItsWindowsSocketsCode) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int port = unmentioned_low_port();
  ASSERT_NE(port, 0);
  if (!unprivileged_ports_start_above(port)) {
    GTEST_SKIP() << "any user may bind port " << port << " on this machine";
  }
  // Root only in a user namespace of its own may not become another user.
  if (const auto why = why_faults_cannot_be_made(unprivileged())) {
    GTEST_SKIP() << "cannot run portcheck unprivileged here: " << *why;
  }
  EXPECT_EQ(run_portcheck(std::to_string(port) + "\n", unprivileged()).output,
            std::string(kPrompt) + "bind -1, port:" + std::to_string(port) +
                "\nWSAGetLastError: 10013\n" + kKeyRequest);
}

TEST(Portcheck, ShowsADashForAHolderItMayNotSee) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run portcheck as another user";
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  if (const auto why = why_faults_cannot_be_made(unprivileged())) {
    GTEST_SKIP() << "cannot run portcheck as another user here: " << *why;
  }
  const OpenFd held = hold_udp_socket(AF_INET, unused_port());
  const int port = local_port_of(held.get());
  EXPECT_EQ(answer_lines(run_portcheck(std::to_string(port) + "\n", unprivileged()).output),
            std::vector<std::string>{
                line("UDP", endpoint(AF_INET, "0.0.0.0", port), "*:*", "", "-")});
}

// Places where portcheck may not look at every process, each made for real
// around the binary; our socket's holder, this test, is out of its sight,
// so it may not say "0".
struct HiddenHolderCase {
  const char* name;
  ChildOptions options;
};

void PrintTo(const HiddenHolderCase& c, std::ostream* os) { *os << c.name; }

class PortcheckHiddenHolder : public testing::TestWithParam<HiddenHolderCase> {};

TEST_P(PortcheckHiddenHolder, ShowsADashNotAZero) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the namespaces";
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const OpenFd held = hold_udp_socket(AF_INET, unused_port());
  const int port = local_port_of(held.get());
  ChildOptions options = GetParam().options;
  if (const auto why = why_faults_cannot_be_made(options)) {
    GTEST_SKIP() << "cannot make this fault here: " << *why;
  }
  options.input = std::to_string(port) + "\n";
  const ChildResult result = run_child({PORTCHECK_BINARY}, options);
  ASSERT_TRUE(result.exited_with(0)) << "wait status " << result.wait_status << "\n"
                                     << result.output << result.errors;
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(answer_lines(result.output),
            std::vector<std::string>{
                line("UDP", endpoint(AF_INET, "0.0.0.0", port), "*:*", "", "-")});
}

ChildOptions with(void (*set)(ChildOptions&)) {
  ChildOptions options;
  set(options);
  return options;
}

constexpr int kCapSysPtrace = 19;

INSTANTIATE_TEST_SUITE_P(
    Places, PortcheckHiddenHolder,
    testing::Values(
        // Other users' processes are not even listed.
        HiddenHolderCase{"ProcWithHidepid", with([](ChildOptions& o) {
                           o.proc_mount_options = "hidepid=2";
                           o.run_as = kNobody;
                         })},
        HiddenHolderCase{"ProcWithHidepidInvisibleAndOnlyProcesses", with([](ChildOptions& o) {
                           o.proc_mount_options = "hidepid=invisible,subset=pid";
                           o.run_as = kNobody;
                         })},
        // The table comes from netlink; no process can be looked at.
        HiddenHolderCase{"NoProc", with([](ChildOptions& o) { o.cover_proc = true; })},
        // Folders list, their links are refused.
        HiddenHolderCase{"UserNamespace",
                         with([](ChildOptions& o) { o.own_user_namespace = true; })},
        // Processes outside the namespace cannot be seen.
        HiddenHolderCase{"PidNamespace", with([](ChildOptions& o) { o.own_pid_namespace = true; })},
        // Every folder opens, every other root process's links are refused.
        HiddenHolderCase{"RootWithoutPtrace",
                         with([](ChildOptions& o) { o.drop_capability = kCapSysPtrace; })}),
    [](const auto& info) { return std::string(info.param.name); });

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

// The sanitizers' runtime checks memory through a pipe of its own, and
// fails where the program has used every descriptor it may.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_P(PortcheckLowDescriptorLimit, LosesNoTableAndNoHolder) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  if (kSanitized && GetParam().limit < 8) {
    GTEST_SKIP() << "the sanitizers need descriptors of their own beside the program's";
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
      const std::string unknown = held.lines[i].substr(0, held.lines[i].size() - our_pid.size()) + "-";
      if (lines[i] == unknown) lines[i] = held.lines[i];
    }
    EXPECT_EQ(lines, held.lines) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, PortcheckLowDescriptorLimit,
                         testing::Values(LowLimitCase{"Sixteen", 16, false},
                                         LowLimitCase{"Twelve", 12, false},
                                         LowLimitCase{"TwelveFromProc", 12, true},
                                         LowLimitCase{"Six", 6, false},
                                         LowLimitCase{"SixFromProc", 6, true},
                                         LowLimitCase{"Five", 5, false, true},
                                         LowLimitCase{"FiveFromProc", 5, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
                "bind 0, port:" + port + "\nno error\n" + kKeyRequest);
}

TEST(Portcheck, EndsWellWithStandardOutputClosed) {
  ChildOptions options;
  options.start_without_standard_output = true;
  const ChildResult result = run_portcheck("80\n", options);
  EXPECT_EQ(result.output, "");
}

TEST(Portcheck, WaitsOutAFullPipeAndLosesNothing) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int port = unused_port();
  ChildOptions options;
  options.output_pipe_full_for = 300ms;
  EXPECT_EQ(run_portcheck(std::to_string(port) + "\n", options).output, free_port_answer(port));
}

TEST(Portcheck, NamesTheHolderWhileOtherProcessesComeAndGo) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const ExitingHolders exiting;
  const OpenFd held = hold_udp_socket(AF_INET6, unused_port());
  const int port = local_port_of(held.get());
  for (int run = 0; run < 10; ++run) {
    EXPECT_EQ(answer_lines(run_portcheck(std::to_string(port) + "\n").output),
              std::vector<std::string>{line("UDP", endpoint(AF_INET6, "::", port), "*:*", "", our_pid)})
        << "run " << run;
  }
}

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
      EXPECT_EQ(std::adjacent_find(in_order.begin(), in_order.end()), in_order.end())
          << "run " << run << (options.refuse_netlink ? ", from /proc" : ", by netlink");
    }
  }
}

class PortcheckReaderLeaves : public testing::TestWithParam<size_t> {};

TEST_P(PortcheckReaderLeaves, AndPortcheckEndsWell) {
  ChildOptions options;
  options.reader_leaves_after = GetParam();
  EXPECT_EQ(run_portcheck("0\n", options).output, std::string(kPrompt).substr(0, GetParam()));
}

// Before anything is written, and after three bytes, as `| head -c 3`.
INSTANTIATE_TEST_SUITE_P(After, PortcheckReaderLeaves, testing::Values(0u, 3u));

}  // namespace

namespace {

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
    ASSERT_TRUE(result.exited_with(0)) << "allocation " << allocation << ": wait status "
                                       << result.wait_status << "\n" << result.errors;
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
        << "allocation " << allocation << ", not the lines in order:\n" << result.output;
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

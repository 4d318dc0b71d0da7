// The test support itself, where a fault of the machine, not of portcheck,
// would otherwise kill, hang or silently skip a test.
#include "child_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "held_sockets.h"
#include "interactive_child.h"
#include "machine_sockets.h"
#include "network_namespace.h"

namespace {

using namespace std::chrono_literals;

// The failures `body` reports, kept from the running test.
template <typename Body>
std::vector<std::string> failures_of(Body body) {
  testing::TestPartResultArray reported;
  {
    const testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
    body();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < reported.size(); ++i)
    messages.push_back(reported.GetTestPartResult(i).message());
  return messages;
}

TEST(RunChild, NamesAProgramThatCannotStart) {
  const ChildResult result = run_child({"/nonexistent/program"});
  EXPECT_TRUE(result.exited_with(127)) << "wait status " << result.wait_status;
  EXPECT_EQ(result.errors, "cannot start /nonexistent/program: No such file or directory\n");
}

TEST(RunChild, LivesOnWhenTheProgramEndsWithoutReadingItsInput) {
  // More than any pipe holds: the last writes meet a pipe nobody reads.
  ChildOptions options;
  options.input = std::string(4 << 20, 'x');
  const ChildResult result = run_child({"/bin/true"}, options);
  EXPECT_TRUE(result.exited_with(0)) << "wait status " << result.wait_status;
}

TEST(RunChild, SaysWhyItCannotMakeTheFaultsAskedFor) {
  // No /proc takes this option, and without root there is no mount
  // namespace to try it in: either way there is a reason to give.
  ChildOptions options;
  options.proc_mount_options = "no-such-option";
  const std::optional<std::string> why = why_faults_cannot_be_made(options);
  ASSERT_TRUE(why);
  EXPECT_NE(*why, "");
  const ChildResult result = run_child({"/bin/true"}, options);
  EXPECT_TRUE(result.exited_with(kCannotMakeFault)) << "wait status " << result.wait_status;
  EXPECT_EQ(result.errors, "cannot make the faults asked for: " + *why + "\n");
}

TEST(RunChild, GivesTheProgramAProcNetOfTheEntriesAskedFor) {
  // What the program itself sees at /proc/net: the shell's builtins alone
  // look, since another process's /proc/net is its own.
  ChildOptions options;
  options.proc_net_holding = {
      {"tcp"}, {"tcp6", ProcNetEntry::folder}, {"udp"}, {"udp6", ProcNetEntry::link_loop}};
  if (const auto why = why_faults_cannot_be_made(options)) GTEST_SKIP() << *why;
  const ChildResult result =
      run_child({"/bin/sh", "-c",
                 "for entry in /proc/net/*; do"
                 "  if [ -L \"$entry\" ]; then echo \"$entry@\";"
                 "  elif [ -d \"$entry\" ]; then echo \"$entry/\";"
                 "  else read -r first rest < \"$entry\"; echo \"$entry: $first\"; fi;"
                 " done"},
                options);
  EXPECT_TRUE(result.exited_with(0)) << "wait status " << result.wait_status << "\n"
                                     << result.errors;
  // A real table's heading starts "sl".
  EXPECT_EQ(result.output,
            "/proc/net/tcp: sl\n/proc/net/tcp6/\n/proc/net/udp: sl\n/proc/net/udp6@\n");
}

TEST(RunChild, FindsNothingInTheWayOfNoFaults) {
  EXPECT_EQ(why_faults_cannot_be_made({}), std::nullopt);
}

TEST(InteractiveChild, FailsToTypeToAProgramThatHasEndedAndLivesOn) {
  InteractiveChild child(std::string("/bin/true"), InteractiveChild::pipes);
  ASSERT_TRUE(child.wait_for_exit());
  const auto failures = failures_of([&] { child.type("x"); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("Broken pipe"), std::string::npos) << failures[0];
}

TEST(InteractiveChild, GivesUpTypingToAProgramThatReadsNothing) {
  // `sleep` never reads its input: the pipe fills and stays full.
  InteractiveChild child(std::vector<std::string>{"/bin/sleep", "60"}, InteractiveChild::pipes);
  const auto failures = failures_of([&] { child.type(std::string(1 << 20, 'x'), 200ms); });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("took no more input"), std::string::npos) << failures[0];
}

class HeldSocketsWithoutLoopback : public testing::TestWithParam<int> {};

TEST_P(HeldSocketsWithoutLoopback, FailAtOnceAndSayWhy) {
  // A fresh network namespace has loopback down: 127.0.0.1 is there but
  // unreachable, ::1 not there at all.
  if (unshare(CLONE_NEWNET) != 0)
    GTEST_SKIP() << "needs root for a network namespace with loopback down";
  const int family = GetParam();
  const auto failures = failures_of([family] { hold_tcp_connection(family); });
  ASSERT_FALSE(failures.empty());
  EXPECT_NE(failures[0].find("is loopback down here?"), std::string::npos) << failures[0];
}

INSTANTIATE_TEST_SUITE_P(Families, HeldSocketsWithoutLoopback, testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(NetworkOfOurOwn, IsFreshAtEachCallWithLoopbackUp) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  for (int call = 0; call < 3; ++call) {
    if (call > 0) {
      ASSERT_EQ(why_no_network_of_our_own(), std::nullopt) << "call " << call;
    }
    int lines = 0;
    for_each_machine_socket([&](const SocketRecord&) { ++lines; });
    EXPECT_EQ(lines, 0) << "call " << call;
    // A connection closed by its client first stays in TIME_WAIT, here, for a minute.
    HeldTcpConnection held = hold_tcp_connection(call % 2 ? AF_INET6 : AF_INET);
    EXPECT_NE(held.server.get(), -1) << "call " << call;
    held.client = OpenFd();
  }
}

}  // namespace

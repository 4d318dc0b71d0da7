// The real binary through a pipe: the PID it shows for a socket's holder,
// where it may see the holder and where it may not.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "exiting_holders.h"
#include "held_sockets.h"
#include "machine_sockets.h"
#include "network_namespace.h"
#include "odd_holders.h"
#include "owner_answers.h"
#include "portcheck_answer.h"

namespace {

ChildResult run_portcheck(const std::string& input, ChildOptions options = {}) {
  return run_portcheck_checked(PORTCHECK_BINARY, input, std::move(options));
}

TEST(Portcheck, ShowsADashForAHolderItMayNotSee) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run portcheck as another user";
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  if (const auto why = why_faults_cannot_be_made(unprivileged())) {
    GTEST_SKIP() << "cannot run portcheck as another user here: " << *why;
  }
  const OpenFd held = hold_udp_socket(AF_INET, unused_port());
  const int port = local_port_of(held.get());
  EXPECT_EQ(
      answer_lines(run_portcheck(std::to_string(port) + "\n", unprivileged()).output),
      std::vector<std::string>{line("UDP", endpoint(AF_INET, "0.0.0.0", port), "*:*", "", "-")});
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
  EXPECT_EQ(
      answer_lines(result.output),
      std::vector<std::string>{line("UDP", endpoint(AF_INET, "0.0.0.0", port), "*:*", "", "-")});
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

TEST(Portcheck, NamesTheHolderWhileOtherProcessesComeAndGo) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const ExitingHolders exiting;
  const OpenFd held = hold_udp_socket(AF_INET6, unused_port());
  const int port = local_port_of(held.get());
  for (int run = 0; run < 10; ++run) {
    EXPECT_EQ(
        answer_lines(run_portcheck(std::to_string(port) + "\n").output),
        std::vector<std::string>{line("UDP", endpoint(AF_INET6, "::", port), "*:*", "", our_pid)})
        << "run " << run;
  }
}

TEST(Portcheck, NamesTheLowestHolderBehindAPathOverPathMax) {
  // In a PID namespace of its own, a holder has at fd 3 a file whose path
  // is longer than PATH_MAX, the socket at fd 4, and a child holding both:
  // the holder's link error is no refusal, so its socket is read.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace and a tmpfs";
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const std::string said = answer_in_pid_namespace([] {
    OpenFd held = hold_udp_socket(AF_INET, unused_port());
    const int port = local_port_of(held.get());
    OddHolders holders;
    start_odd_holders(HolderShape::long_path_with_child, held.get(), holders);
    held = OpenFd();  // theirs alone
    if (!holders.failure.empty()) return holders.failure;
    ChildOptions options;
    options.input = std::to_string(port) + "\n";
    const ChildResult result = run_child({PORTCHECK_BINARY}, options);
    const std::vector<std::string> expected = {
        line("UDP", endpoint(AF_INET, "0.0.0.0", port), "*:*", "", std::to_string(holders.lowest))};
    const std::vector<std::string> lines = answer_lines(result.output);
    return lines == expected ? std::string() : result.output + result.errors;
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "");
}

}  // namespace

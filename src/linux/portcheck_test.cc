// The real binary through a pipe, against sockets the test really holds:
// what it asks, what it reads, the lines it lists and the probe's report.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "held_sockets.h"
#include "machine_sockets.h"
#include "netstat_line.h"
#include "network_namespace.h"
#include "portcheck_answer.h"
#include "socket_table.h"

namespace {

using namespace std::chrono_literals;

// Fixes the binary under test, so a test passes just its input and, where it needs them, special
// conditions for the child process.
ChildResult run_portcheck(const std::string& input, ChildOptions options = {}) {
  return run_portcheck_checked(PORTCHECK_BINARY, input, std::move(options));
}

// The complete output for a port that no table line mentions and that the probe can bind. Callers
// compare all of it, so a stray table line or a second prompt fails the test as well. For port
// 50123 the middle part is "bind 0, port:50123" and then "no error".
std::string free_port_answer(int port) {
  return std::string(kPrompt) + "bind 0, port:" + std::to_string(port) + "\nno error\n" +
         kKeyRequest;
}

TEST(Portcheck, ProbesAFreePortAndSaysSo) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int port = unused_port();
  EXPECT_EQ(run_portcheck(std::to_string(port) + "\n").output, free_port_answer(port));
}

// Leading spaces are skipped and reading stops at the space after the number. Were the 80 taken as
// a second question, the output would hold more than this one answer.
TEST(Portcheck, ReadsOnlyTheNumberAndAsksOnlyOnce) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int port = unused_port();
  EXPECT_EQ(run_portcheck("  " + std::to_string(port) + " 80 and more\n").output,
            free_port_answer(port));
}

class PortcheckFamily : public testing::TestWithParam<int> {};

// One search finds three lines: the listener, the server's end, and the client's end, which
// matches through its remote address. Both sides are sorted because the order of lines is not
// under test here.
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

// The answer must be exactly this one line, so any report from the probe would show up as an extra
// one. UDP has no state, hence the empty column.
TEST_P(PortcheckFamily, ShowsAUdpSocketWithOurPidAndDoesNotProbe) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const int family = GetParam();
  const OpenFd held = hold_udp_socket(family, unused_port());
  const int port = local_port_of(held.get());
  const ChildResult result = run_portcheck(std::to_string(port) + "\n");
  EXPECT_EQ(answer_lines(result.output),
            std::vector<std::string>{
                line("UDP", endpoint(family, family == AF_INET ? "0.0.0.0" : "::", port), "*:*", "",
                     our_pid)});
}

INSTANTIATE_TEST_SUITE_P(Families, PortcheckFamily, testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

// Compared without sorting, unlike the tests around it, because the order itself is what is
// checked.
TEST(Portcheck, ListsTcpThenTcp6ThenUdpThenUdp6) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  const OneSocketPerTable held;
  EXPECT_EQ(answer_lines(run_portcheck(std::to_string(held.port) + "\n").output), held.lines);
}

TEST(Portcheck, NamesTcpStatesMadeForRealAsWindowsDoes) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  // The Linux kernel's own numbers for these TCP states.
  constexpr std::uint8_t kFinWait2 = 5, kTimeWait = 6, kCloseWait = 8;
  const OpenFd listener = hold_tcp_listener(AF_INET, unused_port());
  const std::uint16_t port = local_port_of(listener.get());
  // All three connections go to the same listener, so one search for its port finds every line
  // expected below.
  const TcpConnection open = connect_on_loopback(AF_INET, listener);
  // Half closed by the client: it waits in FIN_WAIT_2, the server in CLOSE_WAIT.
  const TcpConnection half_closed = connect_on_loopback(AF_INET, listener);
  // Only the sending direction is shut. Both descriptors stay open, so both ends still have a
  // holder and must show our PID.
  shutdown(half_closed.client.get(), SHUT_WR);
  // Closed by the client first: it alone is left, in TIME_WAIT, held by no process.
  TcpConnection closed = connect_on_loopback(AF_INET, listener);
  closed.client = OpenFd();
  // Two clients must get here: the half-closed one and the one just closed. Closing the server's
  // end any earlier could make both ends close at once, and then it would not be certain which of
  // them is left in TIME_WAIT.
  wait_for_state(port, kFinWait2, 2);
  closed.server = OpenFd();
  wait_for_state(port, kTimeWait, 1);
  // Until its server end is closed, the third connection counts in CLOSE_WAIT too; a count of one
  // means that only the half-closed connection's server remains there.
  wait_for_state(port, kCloseWait, 1);

  const std::string server = endpoint(AF_INET, "127.0.0.1", port);
  const auto client = [](const TcpConnection& c) {
    return endpoint(AF_INET, "127.0.0.1", c.client_port);
  };
  // Six lines: the listener, two for each connection that still has both ends, and one for the
  // closed connection, whose PID is "0" because no process holds it.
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
  // For port 50123 the search is "5012", which would also find a socket on 50124. That is why our
  // line is looked for among the answers instead of being compared with all of them.
  const std::string port = std::to_string(local_port_of(held.get()));
  const std::string expected = line("TCP", endpoint(AF_INET, "127.0.0.1", std::stoi(port)),
                                    "0.0.0.0:0", "LISTENING", our_pid);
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

// GoogleTest calls this to describe a failing case, which keeps a million digits out of the
// message.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class PortcheckOutOfRange : public testing::TestWithParam<InputCase> {};

// No line can hold a negative port or one above 65535, so the answer does not depend on the
// machine's sockets and the test needs no network of its own.
TEST_P(PortcheckOutOfRange, SearchesThenRejectsTheNumber) {
  EXPECT_EQ(run_portcheck(GetParam().input).output,
            std::string(kPrompt) + "input error\n" + kKeyRequest);
}

// 65536 is the first number past the valid range. The last input has no newline, so there the
// number ends with the input.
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
  // Other sockets may match ":0" as well, so our line need only be among those shown, while each
  // line shown must contain the text.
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

// Digits that follow something other than a number must not be picked up: "- 80" counts as 0, not
// 80. The explicit length 4 keeps the string from ending at its leading NUL, and the last literal
// is split so that its digits do not join the hexadecimal escape before them.
INSTANTIATE_TEST_SUITE_P(Inputs, PortcheckNoNumber,
                         testing::Values("abc\n", "", "\n\n", "+\n", "-\n", "- 80\n",
                                         std::string("\0"
                                                     "80\n",
                                                     4),
                                         "\x01\xff\x80"
                                         "80\n"));

TEST(Portcheck, SearchesForPortZeroWithStandardInputClosed) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  ChildOptions options;
  options.start_without_standard_input = true;
  expect_a_search_for_port_zero("", options);
}

bool unprivileged_ports_start_above(int port) {
  std::ifstream setting("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  // Stays in force if the setting cannot be opened, since a failed stream leaves the variable
  // untouched.
  int first = 1024;
  setting >> first;
  return first > port;
}

// A port below 1024 that no line of the table mentions, so that portcheck
// goes on to the probe.
int unmentioned_low_port() {
  // Three digits keep every candidate below 1024. The match is on text, as in portcheck's search:
  // a socket on port 9991 rules out 999, and 998 is tried next.
  for (int port = 999; port >= 100; --port) {
    const std::string text = ":" + std::to_string(port);
    bool mentioned = false;
    for_each_machine_socket([&](const SocketRecord& socket) {
      mentioned = mentioned || format_netstat_line(socket).find(text) != std::string::npos;
    });
    if (!mentioned) return port;
  }
  // Every candidate was mentioned; the caller must check for 0 before using the result.
  return 0;
}

TEST(Portcheck, ReportsAFailedBindWithItsWindowsSocketsCode) {
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  // Chosen after entering the network namespace, because both the sockets and the limit for
  // unprivileged ports belong to it.
  const int port = unmentioned_low_port();
  ASSERT_NE(port, 0);
  // Without the privilege limit the bind would succeed and there would be no error to report.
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

// With nowhere to write, the output is empty whatever the machine has on port 80, so no separate
// network is needed.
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
  // Comparing the whole output catches bytes lost or written twice while the pipe was full.
  EXPECT_EQ(run_portcheck(std::to_string(port) + "\n", options).output, free_port_answer(port));
}

// The parameter is how many bytes the reader takes before it leaves.
class PortcheckReaderLeaves : public testing::TestWithParam<size_t> {};

TEST_P(PortcheckReaderLeaves, AndPortcheckEndsWell) {
  ChildOptions options;
  options.reader_leaves_after = GetParam();
  // The prompt is written first, so what was read is its beginning: nothing for 0, its first three
  // bytes for 3. Later writes meet a pipe without a reader, which by default ends a process with
  // SIGPIPE.
  EXPECT_EQ(run_portcheck("0\n", options).output, std::string(kPrompt).substr(0, GetParam()));
}

// Before anything is written, and after three bytes, as `| head -c 3`.
INSTANTIATE_TEST_SUITE_P(After, PortcheckReaderLeaves, testing::Values(0u, 3u));

}  // namespace

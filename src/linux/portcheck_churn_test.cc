// The real binary through a pipe while other processes open and close
// sockets on the same port: every socket held through the run shows, once,
// with its PID. A dump that resumes by counting sockets passes over one
// each time a socket before its place closes (see batch_cuts.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "network_namespace.h"
#include "portcheck_answer.h"

namespace {

constexpr int kHeld = 3000;
constexpr int kRuns = 30;
constexpr int kChurners = 3;
// Each churning process stops by itself after this long or this many
// sockets, should the test not stop it first.
constexpr auto kMostChurn = std::chrono::seconds(60);
constexpr long kMostChurnSockets = 5'000'000;

struct ChurnShape {
  const char* name;
  int type;  // SOCK_DGRAM or SOCK_STREAM
  std::uint16_t port;
};

void PrintTo(const ChurnShape& shape, std::ostream* os) { *os << shape.name; }

// 127.0.x.y for the held sockets of UDP, 127.0.0.1 for the listeners;
// the churn's UDP sockets go to 127.1.x.y, apart from the held ones.
std::string address_of(const ChurnShape& shape, int held, int range = 0) {
  if (shape.type == SOCK_STREAM) return "127.0.0.1";
  const int n = held + 1;
  return "127." + std::to_string(range) + "." + std::to_string(n / 250) + "." +
         std::to_string(n % 250 + 1);
}

// A socket of the shape bound to `address`: a UDP socket, or a listener
// that shares its address and port with the others (SO_REUSEPORT).
int open_socket(const ChurnShape& shape, const std::string& address) {
  const int fd = socket(AF_INET, shape.type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(shape.port);
  inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  if ((shape.type == SOCK_STREAM &&
       setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      (shape.type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens and closes sockets of the shape until stopped, or until the bounds.
pid_t start_churn(const ChurnShape& shape, int churner) {
  const pid_t child = fork();
  if (child != 0) return child;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Holding none of the test's sockets, so that their only holder is the test.
  close_range(3, ~0u, 0);
  const auto end = std::chrono::steady_clock::now() + kMostChurn;
  for (long opened = 0; opened < kMostChurnSockets; ++opened) {
    if (opened % 256 == 0 && std::chrono::steady_clock::now() > end) break;
    const int fd =
        open_socket(shape, address_of(shape, static_cast<int>(opened % 64) + 64 * churner, 1));
    if (fd >= 0) close(fd);
  }
  _exit(0);
}

class PortcheckUnderChurn : public testing::TestWithParam<ChurnShape> {};

TEST_P(PortcheckUnderChurn, ShowsEverySocketHeldThroughTheRunOnce) {
  const ChurnShape& shape = GetParam();
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < kHeld + 100) GTEST_SKIP() << "needs " << kHeld + 100 << " descriptors";
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, kHeld + 100);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

  std::vector<OpenFd> held;
  std::map<std::string, int> wanted;  // each line, and how many of it
  const char* protocol = shape.type == SOCK_STREAM ? "TCP" : "UDP";
  for (int i = 0; i < kHeld; ++i) {
    const std::string address = address_of(shape, i);
    held.emplace_back(open_socket(shape, address));
    ASSERT_GE(held.back().get(), 0) << address << ": " << std::strerror(errno);
    const bool listener = shape.type == SOCK_STREAM;
    ++wanted[line(protocol, endpoint(AF_INET, address.c_str(), shape.port),
                  listener ? "0.0.0.0:0" : "*:*", listener ? "LISTENING" : "", our_pid)];
  }
  std::vector<pid_t> churners;
  for (int i = 0; i < kChurners; ++i) churners.push_back(start_churn(shape, i));

  int incomplete = 0;
  std::string example;
  for (int run = 0; run < kRuns; ++run) {
    std::map<std::string, int> shown;
    const std::vector<std::string> lines = answer_lines(
        run_portcheck_checked(PORTCHECK_BINARY, std::to_string(shape.port) + "\n", {}).output);
    for (const std::string& text : lines) {
      if (wanted.count(text)) ++shown[text];
    }
    if (shown != wanted) {
      ++incomplete;
      for (const auto& [text, count] : wanted) {
        if (shown[text] != count && example.empty()) {
          example = text + " shown " + std::to_string(shown[text]) + " times, not " +
                    std::to_string(count) + " (" + std::to_string(lines.size()) + " lines, " +
                    (lines.empty() ? "" : lines.front()) + ")";
        }
      }
    }
  }
  for (const pid_t churner : churners) {
    kill(churner, SIGKILL);
    waitpid(churner, nullptr, 0);
  }
  EXPECT_EQ(incomplete, 0) << "runs of " << kRuns << " that did not show each held socket once, "
                           << "such as: " << example;
}

INSTANTIATE_TEST_SUITE_P(Shapes, PortcheckUnderChurn,
                         testing::Values(ChurnShape{"Udp", SOCK_DGRAM, 9100},
                                         ChurnShape{"Listeners", SOCK_STREAM, 9200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

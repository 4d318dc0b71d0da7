// Standard output left non-blocking, on the real binary: a reader that
// comes late still gets every byte of a long answer, on a pipe and on a
// pseudo-terminal, just as from a blocking run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "held_sockets.h"
#include "interactive_child.h"
#include "network_namespace.h"

namespace {

using namespace std::chrono_literals;

constexpr char kKeyRequest[] = "Press any key to continue . . . ";
constexpr int kConnections = 1500;

// A listener and its connections, both ends held here: one line for the
// listener and two for each connection, far more than a pipe holds. In a
// network namespace of its own, so no other socket's line comes and goes.
class BusyPort : public testing::Test {
 protected:
  void SetUp() override {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t needed = 2 * kConnections + 100;
    if (files.rlim_max < needed) GTEST_SKIP() << "needs " << needed << " descriptors";
    files.rlim_cur = std::max(files.rlim_cur, needed);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    if (!enter_network_of_our_own()) GTEST_SKIP() << "needs a network namespace of its own";
    listener_ = hold_tcp_listener(AF_INET);
    for (int i = 0; i < kConnections; ++i) {
      connections_.push_back(connect_on_loopback(AF_INET, listener_));
    }
    input_ = std::to_string(local_port_of(listener_.get())) + "\n";
  }

  static size_t line_count(const std::string& output) {
    return static_cast<size_t>(std::count(output.begin(), output.end(), '\n'));
  }

  OpenFd listener_;
  std::vector<TcpConnection> connections_;
  std::string input_;
};

TEST_F(BusyPort, ALateReaderOfANonBlockingPipeGetsEveryByte) {
  ChildOptions blocking;
  blocking.input = input_;
  const ChildResult expected = run_child({PORTCHECK_BINARY}, blocking);
  ASSERT_TRUE(expected.exited_with(0)) << expected.output;
  // The lines and the key request's line break.
  ASSERT_EQ(line_count(expected.output), 2u * kConnections + 2);

  ChildOptions late = blocking;
  late.nonblocking_output = true;
  late.output_pipe_full_for = 2s;
  const ChildResult result = run_child({PORTCHECK_BINARY}, late);
  EXPECT_TRUE(result.exited_with(0)) << "wait status " << result.wait_status;
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(line_count(result.output), line_count(expected.output));
  EXPECT_TRUE(result.output == expected.output) << "the output differs from a blocking run's";
}

TEST_F(BusyPort, AReaderThatComesLateAndLeavesEarlyGetsTheStartAndEndsNothing) {
  ChildOptions blocking;
  blocking.input = input_;
  const ChildResult expected = run_child({PORTCHECK_BINARY}, blocking);
  ASSERT_TRUE(expected.exited_with(0)) << expected.output;
  constexpr size_t kRead = 100000;
  ASSERT_GT(expected.output.size(), 2 * kRead);

  ChildOptions late = blocking;
  late.nonblocking_output = true;
  late.output_pipe_full_for = 1s;
  late.reader_leaves_after = kRead;
  const ChildResult result = run_child({PORTCHECK_BINARY}, late);
  // Its next write fails for good: no hang, and the run ends as always.
  EXPECT_TRUE(result.exited_with(0)) << "wait status " << result.wait_status;
  EXPECT_EQ(result.errors, "");
  EXPECT_TRUE(result.output == expected.output.substr(0, kRead))
      << "the first " << kRead << " bytes differ from a blocking run's";
}

// Runs portcheck on a fresh terminal, whose one open file is its input and
// output, and returns the screen; with `late`, nothing is read for a while
// once the number is typed.
std::string terminal_run(const std::string& input, bool nonblocking, bool late) {
  InteractiveChild child({PORTCHECK_BINARY}, InteractiveChild::terminal, nonblocking);
  EXPECT_TRUE(child.wait_for_output("input port: ")) << child.screen();
  child.type(input);
  if (late) std::this_thread::sleep_for(2s);
  EXPECT_TRUE(child.wait_for_output(kKeyRequest, 60s)) << child.screen().size() << " bytes";
  // The key counts only once the terminal has left line mode.
  for (int tries = 0; child.terminal_settings().c_lflag & ICANON; ++tries) {
    if (tries == 2000) {
      ADD_FAILURE() << "the terminal never left line mode";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  child.type("k");
  const std::optional<int> status = child.wait_for_exit();
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The terminal's other users find it as it was.
  EXPECT_EQ((child.terminal_file_flags() & O_NONBLOCK) != 0, nonblocking);
  return child.screen();
}

TEST_F(BusyPort, ALateReaderOfANonBlockingTerminalGetsEveryByte) {
  const std::string expected = terminal_run(input_, false, false);
  ASSERT_EQ(line_count(expected), 2u * kConnections + 3);  // the echoed number's too
  const std::string screen = terminal_run(input_, true, true);
  EXPECT_EQ(line_count(screen), line_count(expected));
  EXPECT_TRUE(screen == expected) << "the screen differs from a blocking run's";
}

}  // namespace

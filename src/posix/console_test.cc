// The wait for a key press, on the real binary: on a pseudo-terminal as a
// user at a console meets it, and on pipes.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace std::chrono_literals;

#include "child_process.h"
#include "machine_sockets.h"

namespace {

constexpr char kKeyRequest[] = "Press any key to continue . . . ";

// Starts portcheck, answers its prompt with a free port plus `typed_after`,
// and returns once the key request is on the screen.
void answer_prompt(InteractiveChild& child, const std::string& typed_after = "") {
  ASSERT_TRUE(child.wait_for_output("input port: ")) << child.screen();
  child.type(std::to_string(unused_port()) + "\n" + typed_after);
  ASSERT_TRUE(child.wait_for_output(kKeyRequest)) << child.screen();
}

// On a terminal, the wait has begun once the terminal no longer reads lines;
// typeahead is gone by then.
void wait_for_key_mode(InteractiveChild& child) {
  for (int tries = 0; child.terminal_settings().c_lflag & ICANON; ++tries) {
    ASSERT_LT(tries, 2000) << "the terminal never left line mode\n" << child.screen();
    std::this_thread::sleep_for(10ms);
  }
}

bool exited_with_zero(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

TEST(KeyPressWaitOnATerminal, WaitsForAFreshKeyAndLeavesTheTerminalAsFound) {
  InteractiveChild child(PORTCHECK_BINARY, InteractiveChild::terminal);
  const termios found = child.terminal_settings();
  // Neither the number's line break nor keys typed before the request count.
  answer_prompt(child, "early");
  wait_for_key_mode(child);
  EXPECT_FALSE(child.terminal_settings().c_lflag & ECHO);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(child.still_running()) << child.screen();

  child.type("k");
  EXPECT_TRUE(exited_with_zero(child.wait_for_exit())) << child.screen();
  EXPECT_TRUE(same_terminal_settings(found, child.terminal_settings()));
  const std::string screen = child.screen();
  EXPECT_EQ(screen.substr(screen.size() - (sizeof kKeyRequest - 1) - 2),
            std::string(kKeyRequest) + "\r\n")  // the key itself is not echoed
      << screen;
}

TEST(KeyPressWaitOnATerminal, TakesAMultiByteKeyWhole) {
  InteractiveChild child(PORTCHECK_BINARY, InteractiveChild::terminal);
  const termios found = child.terminal_settings();
  answer_prompt(child);
  wait_for_key_mode(child);
  child.type("\x1b[A");  // the up arrow
  EXPECT_TRUE(exited_with_zero(child.wait_for_exit())) << child.screen();
  EXPECT_TRUE(same_terminal_settings(found, child.terminal_settings()));
  // Nothing of the arrow is left for whoever reads the terminal next.
  EXPECT_EQ(child.unread_input(), 0);
}

struct SignalCase {
  const char* name;
  int signal_number;
  bool typed;  // sent by its key rather than by kill
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class KeyPressWaitInterrupted : public testing::TestWithParam<SignalCase> {};

TEST_P(KeyPressWaitInterrupted, RestoresTheTerminalThenLetsTheSignalEndTheRun) {
  InteractiveChild child(PORTCHECK_BINARY, InteractiveChild::terminal);
  const termios found = child.terminal_settings();
  answer_prompt(child);
  wait_for_key_mode(child);
  if (GetParam().typed) {
    child.type("\x03");  // Ctrl-C
  } else {
    kill(child.pid(), GetParam().signal_number);
  }
  const std::optional<int> status = child.wait_for_exit();
  ASSERT_TRUE(status) << child.screen();
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), GetParam().signal_number);
  EXPECT_TRUE(same_terminal_settings(found, child.terminal_settings()));
}

INSTANTIATE_TEST_SUITE_P(Signals, KeyPressWaitInterrupted,
                         testing::Values(SignalCase{"CtrlC", SIGINT, true},
                                         SignalCase{"SIGINT", SIGINT, false},
                                         SignalCase{"SIGTERM", SIGTERM, false},
                                         SignalCase{"SIGHUP", SIGHUP, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyPressWaitOnAPipe, EndsWithTheNextByte) {
  InteractiveChild child(PORTCHECK_BINARY, InteractiveChild::pipes);
  answer_prompt(child);
  std::this_thread::sleep_for(200ms);  // the number's line break must not end it
  EXPECT_TRUE(child.still_running()) << child.screen();
  child.type("x");
  EXPECT_TRUE(exited_with_zero(child.wait_for_exit())) << child.screen();
  EXPECT_EQ(child.screen().substr(child.screen().size() - 1), "\n");
}

}  // namespace

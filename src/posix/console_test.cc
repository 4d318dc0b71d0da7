// The wait for a key press, on the real binary: on a pseudo-terminal as a
// user at a console meets it, under a shell's job control, and on pipes; and
// the console's input on a non-blocking pipe, in this process.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

using namespace std::chrono_literals;

#include "child_process.h"
#include "machine_sockets.h"
#include "number_reader.h"
#include "open_fd.h"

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

class KeyPressWaitOnAPipeSentWithTheNumber : public testing::TestWithParam<std::string> {};

TEST_P(KeyPressWaitOnAPipeSentWithTheNumber, EndsWithTheByteAfterTheNumbersLine) {
  InteractiveChild child(PORTCHECK_BINARY, InteractiveChild::pipes);
  // One write: the byte is read into stdin's buffer together with the number.
  answer_prompt(child, GetParam());
  EXPECT_TRUE(exited_with_zero(child.wait_for_exit())) << child.screen();
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyPressWaitOnAPipeSentWithTheNumber,
                         testing::Values("x", "\n", "xyz\n"), [](const auto& info) {
                           return std::string(info.index == 0 ? "AByte" : info.index == 1 ? "AnEmptyLine" : "ALine");
                         });

// The state letter of a process or thread, as /proc/.../stat gives it;
// 0 once it has gone.
char state_in(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? 0 : text[name_end + 2];
}

// Until the child sleeps, which portcheck does only while it waits for
// input (or, while it searches, for its helper threads); false once it has
// ended.
bool wait_until_asleep(InteractiveChild& child) {
  const std::string stat_path = "/proc/" + std::to_string(child.pid()) + "/stat";
  for (int tries = 0; tries < 2000; ++tries) {
    const char state = state_in(stat_path);
    if (state == 'S') return true;
    if (state == 0 || state == 'Z' || !child.still_running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class KeyPressWaitWithNonBlockingInput : public testing::TestWithParam<InteractiveChild::Console> {};

TEST_P(KeyPressWaitWithNonBlockingInput, WaitsForTheNumberAndThenForTheKey) {
  InteractiveChild child({PORTCHECK_BINARY}, GetParam(), true);
  const bool on_terminal = GetParam() == InteractiveChild::terminal;
  const termios found = on_terminal ? child.terminal_settings() : termios{};
  ASSERT_TRUE(child.wait_for_output("input port: ")) << child.screen();
  ASSERT_TRUE(wait_until_asleep(child)) << child.screen();  // on an input with nothing in it
  const std::string port = std::to_string(unused_port());
  child.type(port + "\n");
  ASSERT_TRUE(child.wait_for_output(kKeyRequest)) << child.screen();
  EXPECT_NE(child.screen().find("bind 0, port:" + port), std::string::npos) << child.screen();
  if (on_terminal) wait_for_key_mode(child);
  EXPECT_TRUE(wait_until_asleep(child)) << "the wait ended by itself\n" << child.screen();
  child.type("k");
  EXPECT_TRUE(exited_with_zero(child.wait_for_exit())) << child.screen();
  if (on_terminal) {
    EXPECT_TRUE(same_terminal_settings(found, child.terminal_settings()));
  }
}

INSTANTIATE_TEST_SUITE_P(Consoles, KeyPressWaitWithNonBlockingInput,
                         testing::Values(InteractiveChild::terminal, InteractiveChild::pipes),
                         [](const auto& info) {
                           return info.param == InteractiveChild::terminal ? "Terminal" : "Pipe";
                         });

// The number reader itself, on a non-blocking pipe that has only part of
// the input yet.
struct LaterInput {
  const char* name;
  const char* written;  // after the reader has found the pipe empty
  bool then_closed;
  int expected;
  int next;  // what the reader leaves
};

void PrintTo(const LaterInput& c, std::ostream* os) { *os << c.name; }

class ReadDecimalIntOnANonBlockingPipe : public testing::TestWithParam<LaterInput> {};

TEST_P(ReadDecimalIntOnANonBlockingPipe, WaitsForWhatComesLater) {
  const LaterInput& c = GetParam();
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  std::FILE* in = fdopen(ends[0], "r");
  OpenFd writer(ends[1]);
  ASSERT_EQ(write(writer.get(), "12", 2), 2);

  std::atomic<pid_t> reader{0};
  std::future<int> value = std::async(std::launch::async, [&] {
    reader = gettid();
    return read_decimal_int(in, -1);
  });
  // "12" taken and the reader asleep: it has met the pipe empty.
  for (int tries = 0; value.wait_for(1ms) != std::future_status::ready; ++tries) {
    ASSERT_LT(tries, 20000) << "the reader never took the first digits";
    int unread = -1;
    ioctl(ends[0], FIONREAD, &unread);
    if (reader != 0 && unread == 0 &&
        state_in("/proc/self/task/" + std::to_string(reader) + "/stat") == 'S') {
      break;
    }
  }
  const size_t length = std::strlen(c.written);
  EXPECT_EQ(write(writer.get(), c.written, length), static_cast<ssize_t>(length));
  if (c.then_closed) writer = OpenFd();
  EXPECT_EQ(value.get(), c.expected);
  EXPECT_EQ(std::getc(in), c.next);
  std::fclose(in);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDecimalIntOnANonBlockingPipe,
    testing::Values(LaterInput{"MoreDigits", "34\n", false, 1234, '\n'},
                    LaterInput{"AnotherCharacter", " 5", false, 12, ' '},
                    LaterInput{"TheEnd", "", true, 12, EOF}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

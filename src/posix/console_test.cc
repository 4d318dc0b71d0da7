// The wait for a key press, on the real binary: on a pseudo-terminal as a
// user at a console meets it, under a shell's job control, and on pipes; and
// the console's input on a non-blocking pipe, in this process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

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
#include "interactive_child.h"
#include "machine_sockets.h"
#include "network_namespace.h"
#include "number_reader.h"
#include "posix/open_fd.h"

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
  const char* key = nullptr;  // sent by this key rather than by kill
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class KeyPressWaitInterrupted : public testing::TestWithParam<SignalCase> {
 protected:
  // The crash signals would leave core files behind.
  void SetUp() override {
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }
};

TEST_P(KeyPressWaitInterrupted, RestoresTheTerminalThenLetsTheSignalEndTheRun) {
  InteractiveChild child(PORTCHECK_BINARY, InteractiveChild::terminal);
  const termios found = child.terminal_settings();
  answer_prompt(child);
  wait_for_key_mode(child);
  if (GetParam().key) {
    child.type(GetParam().key);
  } else {
    kill(child.pid(), GetParam().signal_number);
  }
  const std::optional<int> status = child.wait_for_exit();
  ASSERT_TRUE(status) << child.screen();
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), GetParam().signal_number);
  EXPECT_TRUE(same_terminal_settings(found, child.terminal_settings()));
}

// Every signal whose default action ends the process.
INSTANTIATE_TEST_SUITE_P(
    Signals, KeyPressWaitInterrupted,
    testing::Values(
        SignalCase{"CtrlC", SIGINT, "\x03"}, SignalCase{"CtrlBackslash", SIGQUIT, "\x1c"},
        SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGHUP", SIGHUP},
        SignalCase{"SIGQUIT", SIGQUIT}, SignalCase{"SIGUSR1", SIGUSR1},
        SignalCase{"SIGUSR2", SIGUSR2}, SignalCase{"SIGALRM", SIGALRM},
        SignalCase{"SIGVTALRM", SIGVTALRM}, SignalCase{"SIGPROF", SIGPROF},
        SignalCase{"SIGXCPU", SIGXCPU}, SignalCase{"SIGXFSZ", SIGXFSZ}, SignalCase{"SIGIO", SIGIO},
        SignalCase{"SIGPWR", SIGPWR}, SignalCase{"SIGSTKFLT", SIGSTKFLT},
        SignalCase{"SIGRTMIN", SIGRTMIN}, SignalCase{"SIGRTMAX", SIGRTMAX},
        // The crash signals, as another process sends them.
        SignalCase{"SIGSEGV", SIGSEGV}, SignalCase{"SIGBUS", SIGBUS}, SignalCase{"SIGFPE", SIGFPE},
        SignalCase{"SIGILL", SIGILL}, SignalCase{"SIGABRT", SIGABRT},
        SignalCase{"SIGTRAP", SIGTRAP}, SignalCase{"SIGSYS", SIGSYS}),
    [](const auto& info) { return std::string(info.param.name); });

// The shell's job control: Ctrl-Z stops portcheck with the terminal as the
// shell gave it, and `fg` brings the wait back in key mode.
class KeyPressWaitUnderJobControl : public testing::TestWithParam<std::vector<std::string>> {};

// `text` as one word to the shell, whatever it holds: blanks, &, $ or '.
std::string shell_word(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

TEST_P(KeyPressWaitUnderJobControl, StopsWithTheTerminalRestoredAndResumesInKeyMode) {
  InteractiveChild shell(GetParam(), InteractiveChild::terminal);
  // The quotes keep each prompt out of the echo of the line that sets it.
  shell.type("PS1='rea''dy> '\n");
  ASSERT_TRUE(shell.wait_for_output("ready> ")) << shell.screen();
  shell.type("PS1='ba''ck> '; " + shell_word(PORTCHECK_BINARY) + "\n");
  ASSERT_TRUE(shell.wait_for_output("input port: ")) << shell.screen();
  // As the shell hands the terminal to a command.
  const termios found = shell.terminal_settings();
  shell.type(std::to_string(unused_port()) + "\n");
  ASSERT_TRUE(shell.wait_for_output(kKeyRequest)) << shell.screen();
  wait_for_key_mode(shell);

  shell.type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(shell.wait_for_output("back> ")) << shell.screen();
  EXPECT_NE(shell.screen().find("Stopped"), std::string::npos) << shell.screen();
  EXPECT_TRUE(same_terminal_settings(found, shell.terminal_settings())) << "while stopped\n"
                                                                        << shell.screen();

  shell.type("PS1='do''ne> '; fg\n");
  wait_for_key_mode(shell);
  EXPECT_FALSE(shell.terminal_settings().c_lflag & ECHO);
  shell.type("k");
  ASSERT_TRUE(shell.wait_for_output("done> ")) << shell.screen();
  shell.type("echo exit-''status $?\n");
  EXPECT_TRUE(shell.wait_for_output("exit-status 0")) << shell.screen();
  EXPECT_TRUE(same_terminal_settings(found, shell.terminal_settings()));
}

INSTANTIATE_TEST_SUITE_P(
    Shells, KeyPressWaitUnderJobControl,
    testing::Values(std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "--noediting",
                                             "-i"},
                    std::vector<std::string>{"/bin/dash", "-i"}),
    [](const auto& info) { return info.param[0].substr(info.param[0].rfind('/') + 1); });

TEST(KeyPressWaitOnATerminal, TakesKeyModeBackWhenContinuedAfterAStop) {
  InteractiveChild child(PORTCHECK_BINARY, InteractiveChild::terminal);
  const termios found = child.terminal_settings();
  answer_prompt(child);
  wait_for_key_mode(child);
  kill(child.pid(), SIGSTOP);
  // A shell takes the terminal back its own way while the job is stopped.
  ASSERT_EQ(waitpid(child.pid(), nullptr, WUNTRACED), child.pid());
  child.set_terminal_settings(found);
  kill(child.pid(), SIGCONT);
  wait_for_key_mode(child);
  child.type("k");
  EXPECT_TRUE(exited_with_zero(child.wait_for_exit())) << child.screen();
  EXPECT_TRUE(same_terminal_settings(found, child.terminal_settings()));
}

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
                           return std::string(info.index == 0   ? "AByte"
                                              : info.index == 1 ? "AnEmptyLine"
                                                                : "ALine");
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

class KeyPressWaitWithNonBlockingInput : public testing::TestWithParam<InteractiveChild::Console> {
};

TEST_P(KeyPressWaitWithNonBlockingInput, WaitsForTheNumberAndThenForTheKey) {
  // The probe must find the port free.
  SKIP_UNLESS_IN_A_NETWORK_OF_OUR_OWN();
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

INSTANTIATE_TEST_SUITE_P(Cases, ReadDecimalIntOnANonBlockingPipe,
                         testing::Values(LaterInput{"MoreDigits", "34\n", false, 1234, '\n'},
                                         LaterInput{"AnotherCharacter", " 5", false, 12, ' '},
                                         LaterInput{"TheEnd", "", true, 12, EOF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

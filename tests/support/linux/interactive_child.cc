// A program talked to while it runs, on a pseudo-terminal or on pipes.
#include "interactive_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "child_start.h"

using Clock = ChildClock;
using namespace std::chrono_literals;

InteractiveChild::InteractiveChild(const std::string& program, Console console)
    : InteractiveChild(std::vector<std::string>{program}, console) {}

// Sets up the channel first, then forks: the child puts its ends on descriptors 0 to 2 and execs,
// while the parent talks through to_child_ and from_child_. A failed setup returns early with pid_
// still -1, which the destructor and wait_for_exit() check.
InteractiveChild::InteractiveChild(const std::vector<std::string>& argv, Console console,
                                   bool nonblocking_input) {
  int child_in, child_out;
  if (console == terminal) {
    int controller;
    if (openpty(&controller, &terminal_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    // Close-on-exec keeps these two out of the program; the dup2 copies below do not carry the
    // flag, so they survive the exec.
    fcntl(controller, F_SETFD, FD_CLOEXEC);
    fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    to_child_ = controller;
    // A second descriptor for the same side, so the destructor can close both members without
    // closing one number twice.
    from_child_ = dup(controller);
    child_in = child_out = terminal_;
  } else {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) || pipe2(output, O_CLOEXEC)) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    to_child_ = input[1];
    from_child_ = output[0];
    child_in = input[0];
    child_out = output[1];
  }
  ignore_broken_pipes();
  // Typing waits with a deadline, not in write.
  fcntl(to_child_, F_SETFL, fcntl(to_child_, F_GETFL) | O_NONBLOCK);
  pid_ = fork();
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  if (pid_ == 0) {
    if (console == terminal) {
      // Only a session leader without a controlling terminal can take one, so setsid comes before
      // TIOCSCTTY.
      setsid();
      ioctl(terminal_, TIOCSCTTY, 0);
    }
    dup2(child_in, STDIN_FILENO);
    dup2(child_out, STDOUT_FILENO);
    dup2(child_out, STDERR_FILENO);
    // The flag belongs to the open file, not the descriptor: on a terminal, the output and
    // terminal_ share it, so terminal_file_flags() sees it.
    if (nonblocking_input) fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    exec_or_die(argv);
  }
  // While the parent held these ends, its reads would not see end of file nor its writes EPIPE
  // after the program ends. The terminal side stays open for the settings calls.
  if (console == pipes) {
    close(child_in);
    close(child_out);
  }
}

InteractiveChild::~InteractiveChild() {
  // Once the status is collected the pid may belong to another process, so it is neither killed
  // nor waited for again.
  if (pid_ > 0 && !wait_status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {to_child_, from_child_, terminal_}) {
    if (fd >= 0) close(fd);
  }
}

void InteractiveChild::type(std::string_view keys, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  while (!keys.empty()) {
    const ssize_t put = write(to_child_, keys.data(), keys.size());
    if (put > 0) {
      keys.remove_prefix(static_cast<size_t>(put));
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "writing to the program: " << std::strerror(errno);
      return;
    }
    // Whatever it has not read yet fills the way; it goes on reading meanwhile.
    pollfd writable{to_child_, POLLOUT, 0};
    if (remaining_ms(deadline) == 0) {
      ADD_FAILURE() << "the program took no more input for " << limit.count() << " ms; "
                    << keys.size() << " bytes left";
      return;
    }
    // A program blocked on writing its output would stop reading, so output is drained here, and
    // again after at most 20 ms of polling.
    read_available(0ms);
    poll(&writable, 1, std::min(remaining_ms(deadline), 20));
  }
}

void InteractiveChild::read_available(std::chrono::milliseconds wait) {
  pollfd readable{from_child_, POLLIN, 0};
  // Without this poll, a read on a blocking pipe could wait far beyond `wait`. One call takes at
  // most 4096 bytes.
  if (poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return;
  char chunk[4096];
  const ssize_t got = read(from_child_, chunk, sizeof chunk);
  if (got > 0) screen_.append(chunk, static_cast<size_t>(got));
}

bool InteractiveChild::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // The search covers everything read since the start, so text from an earlier prompt matches at
  // once.
  while (screen_.find(text) == std::string::npos) {
    if (remaining_ms(deadline) == 0) return false;
    read_available(std::min<std::chrono::milliseconds>(50ms, limit));
  }
  return true;
}

std::optional<int> InteractiveChild::wait_for_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + limit;
  while (!wait_status_) {
    int status;
    // Tried at least once even with a limit of 0, which is how still_running() asks without
    // waiting. The status is kept because a process can be reaped only once.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      wait_status_ = status;
      break;
    }
    if (remaining_ms(deadline) == 0) break;
    read_available(20ms);  // keeps the terminal's output from filling up
  }
  read_available(0ms);
  return wait_status_;
}

bool InteractiveChild::still_running() { return !wait_for_exit(0ms); }

termios InteractiveChild::terminal_settings() const {
  termios settings{};
  if (tcgetattr(terminal_, &settings) != 0) ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
  return settings;
}

void InteractiveChild::set_terminal_settings(const termios& settings) {
  if (tcsetattr(terminal_, TCSANOW, &settings) != 0) {
    ADD_FAILURE() << "tcsetattr: " << std::strerror(errno);
  }
}

int InteractiveChild::unread_input() const {
  int pending = -1;
  if (ioctl(terminal_, FIONREAD, &pending) != 0)
    ADD_FAILURE() << "FIONREAD: " << std::strerror(errno);
  return pending;
}

int InteractiveChild::terminal_file_flags() const { return fcntl(terminal_, F_GETFL); }

// Compared field by field, which leaves out the line speeds, the line discipline and any padding.
bool same_terminal_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

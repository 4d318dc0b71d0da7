#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A program to talk to while it runs: on a fresh pseudo-terminal that is its
// controlling terminal, the way a user at a console runs it, or on pipes.
class InteractiveChild {
 public:
  enum Console { terminal, pipes };
  InteractiveChild(const std::string& program, Console console);
  // `argv` with its arguments; with `nonblocking_input`, its standard input
  // starts with O_NONBLOCK set, as some programs leave a terminal or pipe.
  InteractiveChild(const std::vector<std::string>& argv, Console console,
                   bool nonblocking_input = false);
  ~InteractiveChild();
  InteractiveChild(const InteractiveChild&) = delete;
  InteractiveChild& operator=(const InteractiveChild&) = delete;

  // Fails the test where the program takes no more input within `limit`.
  void type(std::string_view keys, std::chrono::milliseconds limit = std::chrono::seconds{10});
  // Reads the screen until `text` has appeared on it; false past the limit.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds{20});
  // The wait status once the program has ended within the limit.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds{20});
  bool still_running();
  // Terminal only.
  termios terminal_settings() const;
  void set_terminal_settings(const termios& settings);  // as a shell does
  int unread_input() const;                             // bytes typed that nobody has read
  // The flags of the open file the program's terminal is (O_NONBLOCK ...).
  int terminal_file_flags() const;

  pid_t pid() const { return pid_; }
  const std::string& screen() const { return screen_; }

 private:
  void read_available(std::chrono::milliseconds wait);

  int to_child_ = -1;
  int from_child_ = -1;
  int terminal_ = -1;  // kept open, so its settings can be read after the end
  pid_t pid_ = -1;
  std::optional<int> wait_status_;
  std::string screen_;
};

bool same_terminal_settings(const termios& a, const termios& b);

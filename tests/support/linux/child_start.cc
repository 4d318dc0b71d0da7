#include "child_start.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The exit code of a child that could not exec its program, which it
// names on its standard error, as a shell does.
constexpr int kCannotStart = 127;

}  // namespace

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

void say_on_standard_error(const std::string& text) {
  const std::string line = text + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
}

void exec_or_die(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  signal(SIGPIPE, SIG_DFL);
  execv(args[0], args.data());
  say_on_standard_error("cannot start " + argv.at(0) + ": " + std::strerror(errno));
  _exit(kCannotStart);
}

int remaining_ms(ChildClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ChildClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

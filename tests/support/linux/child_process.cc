/*
 * Runs a program in a forked child with pipes on its standard descriptors, making the requested
 * faults between fork and exec. run_child() prepares what must exist before the fork, then feeds
 * and drains the pipes from one poll loop, so that a full pipe in one direction does not stall the
 * other, and reaps the child in wait_until(). why_faults_cannot_be_made() forks likewise but runs
 * no program: the child only tries the faults and sends the reason back. In both, one deadline
 * covers reading and reaping.
 */
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "child_faults.h"
#include "child_start.h"

namespace {

using Clock = ChildClock;
using namespace std::chrono_literals;

// A copy of a program that another user may run wherever the original
// lies, a build tree under /root, say, which only root may enter.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::string& program) {
    char folder[] = "/tmp/portcheck-program-XXXXXX";
    if (!mkdtemp(folder)) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    folder_ = folder;
    // mkdtemp() gives the folder mode 0700, which would keep the other user out. copy_file()
    // carries the program's permission bits over, so the copy stays executable.
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    path_ = folder_ / std::filesystem::path(program).filename();
    std::error_code error;
    std::filesystem::copy_file(program, path_, error);
    if (error) ADD_FAILURE() << "copy " << program << ": " << error.message();
  }
  ~ProgramCopy() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;

  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path folder_, path_;
};

// Writes into the pipe until it holds no more; returns how much went in.
// The descriptor is left blocking, as a child inherits it.
size_t fill_pipe(int write_end) {
  const int flags = fcntl(write_end, F_GETFL);
  // The flag sits on the open file description that the child will share, hence the restore below.
  // With it, a write to the full pipe fails and ends the loop instead of hanging. A pipe of 65536
  // bytes takes 16 chunks.
  fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'F');
  size_t filled = 0;
  for (ssize_t put; (put = write(write_end, chunk.data(), chunk.size())) > 0;) {
    filled += static_cast<size_t>(put);
  }
  fcntl(write_end, F_SETFL, flags);
  return filled;
}

// The child's wait status once it has ended, waiting no later than
// `deadline`; past it, the child is killed first.
int wait_until(pid_t pid, Clock::time_point deadline, bool& killed) {
  int status = 0;
  for (;;) {
    // Asked before the clock is, so a child that has already ended keeps its own status even past
    // the deadline, and `killed` is left as the caller set it.
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return status;
    if (remaining_ms(deadline) == 0) break;
    std::this_thread::sleep_for(1ms);
  }
  killed = true;
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

bool ChildResult::exited_with(int code) const {
  return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  int input[2], output[2], errors[2];
  // The dup2() copies lose close-on-exec, so the program keeps those and not the originals. If it
  // inherited input[1], its own standard input would never end.
  if (pipe2(input, O_CLOEXEC) || pipe2(output, O_CLOEXEC) || pipe2(errors, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  size_t filler = 0;
  if (options.output_pipe_full_for.count() > 0) filler = fill_pipe(output[1]);
  std::vector<std::string> command = argv;
  std::optional<ProgramCopy> copy;
  if (options.run_as) {
    copy.emplace(argv.at(0));
    command[0] = copy->path();
  }
  ignore_broken_pipes();
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    for (int fd : {input[0], input[1], output[0], output[1], errors[0], errors[1]}) close(fd);
    return {};
  }
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(errors[1], STDERR_FILENO);
    if (options.start_without_standard_input) close(STDIN_FILENO);
    if (options.start_without_standard_output) close(STDOUT_FILENO);
    if (options.nonblocking_output) {
      fcntl(STDOUT_FILENO, F_SETFL, fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);
    }
    // Comes after the dup2() calls so that the reason lands in `errors`. When a PID namespace is
    // made, only its first process returns from here; the process forked above stays to pass on
    // the exit status.
    if (const auto why = make_faults_in_this_process(options)) {
      say_on_standard_error("cannot make the faults asked for: " + *why);
      _exit(kCannotMakeFault);
    }
    exec_or_die(command);
  }
  // Output ends only once no process holds a write end, so this process must drop its own. Without
  // input[0], writing to a program that has gone fails with EPIPE.
  close(input[0]);
  close(output[1]);
  close(errors[1]);
  if (options.reader_leaves_after == 0u) {
    close(output[0]);
    output[0] = -1;
  }

  ChildResult result;
  const Clock::time_point deadline = Clock::now() + options.time_limit;
  size_t written = 0;
  int to_child = input[1];
  // Empty input never gives the loop anything to write, so the close there would not be reached.
  if (options.input.empty() && options.end_input_after_writing) {
    close(to_child);
    to_child = -1;
  }
  // A blocking write could wait for a program that is itself blocked on output nobody is draining.
  fcntl(to_child, F_SETFL, O_NONBLOCK);
  const Clock::time_point drain_from = Clock::now() + options.output_pipe_full_for;
  int from_child[2] = {output[0], errors[0]};
  pollfd watched[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {to_child, POLLOUT, 0}};
  std::string* sinks[2] = {&result.output, &result.errors};
  while (from_child[0] >= 0 || from_child[1] >= 0) {
    if (remaining_ms(deadline) == 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    const bool draining = Clock::now() >= drain_from;
    watched[0].fd = draining ? from_child[0] : -1;
    watched[1].fd = from_child[1];
    watched[2].fd = written < options.input.size() ? to_child : -1;
    // While output is held back, the wait must end by itself just past drain_from: after about 501
    // ms for a 500 ms hold, unless the deadline is nearer.
    const int wait_ms = draining ? remaining_ms(deadline)
                                 : std::min(remaining_ms(deadline), remaining_ms(drain_from) + 1);
    if (poll(watched, 3, wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || !(watched[i].revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      size_t wanted = sizeof chunk;
      if (i == 0 && options.reader_leaves_after) {
        // With a limit of 10 and 65536 bytes of filler, 16 full reads of 4096 pass first, then 10
        // bytes are wanted. This cannot come to 0, which would look like an end of output, because
        // the pipe is closed once the limit is met.
        wanted = std::min(wanted, *options.reader_leaves_after + filler - result.output.size());
      }
      const ssize_t got = read(watched[i].fd, chunk, wanted);
      if (got > 0) {
        size_t skipped = 0;
        if (i == 0 && filler > 0) {
          skipped = std::min(filler, static_cast<size_t>(got));
          filler -= skipped;
        }
        sinks[i]->append(chunk + skipped, static_cast<size_t>(got) - skipped);
        if (i == 0 && options.reader_leaves_after &&
            result.output.size() >= *options.reader_leaves_after) {
          close(from_child[0]);
          from_child[0] = -1;
        }
      } else {
        close(from_child[i]);
        from_child[i] = -1;
      }
    }
    if (watched[2].fd >= 0 && (watched[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put =
          write(to_child, options.input.data() + written, options.input.size() - written);
      // A failed write counts as everything written: the rest of the input is dropped and the pipe
      // is no longer polled.
      written = put > 0 ? written + static_cast<size_t>(put) : options.input.size();
      if (written == options.input.size() && options.end_input_after_writing) {
        close(to_child);
        to_child = -1;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (from_child[i] >= 0) close(from_child[i]);
  }
  // Precedes the wait because a program whose input was kept open may need this end of input to
  // finish.
  if (to_child >= 0) close(to_child);
  // It may have closed its output and gone on.
  result.wait_status = wait_until(pid, deadline, result.timed_out);
  return result;
}

std::optional<std::string> why_faults_cannot_be_made(const ChildOptions& options) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return std::string("fork: ") + std::strerror(errno);
  }
  if (pid == 0) {
    close(report[0]);
    dup2(report[1], STDERR_FILENO);
    const auto why = make_faults_in_this_process(options);
    if (why) say_on_standard_error(*why);
    _exit(why ? kCannotMakeFault : 0);
  }
  close(report[1]);
  const Clock::time_point deadline = Clock::now() + 10s;
  std::string said;
  for (pollfd readable{report[0], POLLIN, 0};;) {
    const int ready = poll(&readable, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    char chunk[512];
    const ssize_t got = ready > 0 ? read(report[0], chunk, sizeof chunk) : 0;
    // An end of the pipe, a failed read and the deadline all stop here; wait_until() then tells an
    // ended child from one to kill.
    if (got <= 0) break;
    said.append(chunk, static_cast<size_t>(got));
  }
  close(report[0]);
  bool killed = false;
  const int status = wait_until(pid, deadline, killed);
  if (killed) return std::string("making the faults took more than 10 s");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  // A child that died without a word is described by its raw status: 9 if SIGKILL ended it.
  return said.empty() ? "making the faults ended with wait status " + std::to_string(status) : said;
}

// False can still leave PR_SET_NO_NEW_PRIVS set on the caller, since that step precedes installing
// the filter.
bool refuse_netlink_from_now_on() { return refuse_netlink_sockets(); }

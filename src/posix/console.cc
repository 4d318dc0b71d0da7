#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "standard_output.h"

namespace {

constexpr char kKeyPrompt[] = "Press any key to continue . . . ";

// What the wait's signal handlers need: the terminal as found, the key mode,
// and which of the two the terminal is in now.
termios saved_terminal;
termios key_mode;
volatile sig_atomic_t in_key_mode = 0;

// Until `fd` has something to read, or its end; false if poll itself fails.
bool wait_until_readable(int fd) {
  pollfd readable{fd, POLLIN, 0};
  for (;;) {
    if (poll(&readable, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool is_empty_non_blocking_read(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Reads one byte from the terminal; the end of input or an error ends the
// wait as well.
void read_one_byte() {
  unsigned char byte;
  for (;;) {
    if (read(STDIN_FILENO, &byte, 1) >= 0) return;
    if (is_empty_non_blocking_read(errno)) {
      if (!wait_until_readable(STDIN_FILENO)) return;
    } else if (errno != EINTR) {
      return;
    }
  }
}

void write_text(const char* text, size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

// Everything a handler here calls is async-signal-safe.

void restore_terminal() {
  if (in_key_mode) tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  in_key_mode = 0;
}

// Only in the foreground: a background process that sets the terminal is
// stopped for it, and one continued only to be ended must not stop again.
void enter_key_mode_if_in_foreground() {
  if (tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
  in_key_mode = 1;
  tcsetattr(STDIN_FILENO, TCSANOW, &key_mode);
}

void restore_terminal_and_reraise(int signal_number) {
  // SA_RESETHAND has put back the default action, so the re-raised signal
  // ends the process once this handler returns.
  restore_terminal();
  raise(signal_number);
}

struct sigaction stopping;

void stop_with_terminal_restored(int) {
  const int saved_errno = errno;
  restore_terminal();
  // Stop as the default action would, then wait on in key mode once
  // continued in the foreground.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGTSTP, &default_action, nullptr);
  raise(SIGTSTP);
  sigset_t stop_signal;
  sigemptyset(&stop_signal);
  sigaddset(&stop_signal, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &stop_signal, nullptr);  // stopped here until SIGCONT
  sigaction(SIGTSTP, &stopping, nullptr);
  enter_key_mode_if_in_foreground();
  errno = saved_errno;
}

// After a stop that was not ours to handle (SIGSTOP), the shell may have
// set the terminal its own way.
void take_key_mode_back(int) {
  const int saved_errno = errno;
  enter_key_mode_if_in_foreground();
  errno = saved_errno;
}

// Signals whose default action does not end the process, or that no handler
// can catch; every other one ends it, the crash signals included.
bool ends_the_process(int signal_number) {
  switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
      return false;
    default:
      return true;
  }
}

// The wait's handlers, and the actions they replace.
class WaitHandlers {
 public:
  WaitHandlers() {
    struct sigaction ending{};
    ending.sa_handler = restore_terminal_and_reraise;
    ending.sa_flags = SA_RESETHAND;
    sigfillset(&ending.sa_mask);

    // SIGTTOU stays deliverable, so that setting the terminal from the
    // background stops the process instead of taking the terminal.
    stopping = {};
    stopping.sa_handler = stop_with_terminal_restored;
    stopping.sa_flags = SA_RESTART;
    sigfillset(&stopping.sa_mask);
    sigdelset(&stopping.sa_mask, SIGTTOU);
    struct sigaction continuing = stopping;
    continuing.sa_handler = take_key_mode_back;

    for (int s = 1; s <= SIGRTMAX && s < NSIG; ++s) {
      if (s == SIGTSTP) {
        install(s, stopping);
      } else if (s == SIGCONT) {
        install(s, continuing);
      } else if (ends_the_process(s)) {
        install(s, ending);
      }
    }
  }

  ~WaitHandlers() {
    for (int s = 1; s < NSIG; ++s) {
      if (installed_[s]) sigaction(s, &previous_[s], nullptr);
    }
  }

  WaitHandlers(const WaitHandlers&) = delete;
  WaitHandlers& operator=(const WaitHandlers&) = delete;

 private:
  void install(int signal_number, const struct sigaction& action) {
    // An ignored signal stays ignored: the caller chose that for us.
    if (sigaction(signal_number, nullptr, &previous_[signal_number]) != 0 ||
        previous_[signal_number].sa_handler == SIG_IGN) {
      return;
    }
    installed_[signal_number] = sigaction(signal_number, &action, nullptr) == 0;
  }

  struct sigaction previous_[NSIG];
  bool installed_[NSIG] = {};
};

void wait_for_terminal_key(const termios& original) {
  saved_terminal = original;
  key_mode = original;
  key_mode.c_lflag &= ~(ICANON | ECHO);
  key_mode.c_cc[VMIN] = 1;
  key_mode.c_cc[VTIME] = 0;

  sigset_t all, unblocked;
  sigfillset(&all);
  {
    const WaitHandlers handlers;
    // TCSAFLUSH drops typeahead, so the line break that ended the port number
    // is not taken for the key.
    in_key_mode = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &key_mode);
    read_one_byte();
    // No handler may come between putting the terminal back and taking the
    // handlers away: one would set key mode again, or restore it twice.
    sigprocmask(SIG_BLOCK, &all, &unblocked);
    // Flushing again swallows the rest of a multi-byte key such as an arrow,
    // which the shell would otherwise receive.
    if (in_key_mode) tcsetattr(STDIN_FILENO, TCSAFLUSH, &original);
    in_key_mode = 0;
  }
  sigprocmask(SIG_SETMASK, &unblocked, nullptr);
}

}  // namespace

void prepare_console() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free descriptor, which is this one.
      if (open("/dev/null", O_RDWR) != fd) break;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  // Without it, stdout as the C library gives it: a late reader of a
  // non-blocking descriptor loses what its buffer could not hold.
  complete_every_standard_output_write();
}

int next_input_char(std::FILE* in) {
  for (;;) {
    const int c = std::getc(in);
    if (c != EOF || !std::ferror(in) || !is_empty_non_blocking_read(errno)) return c;
    std::clearerr(in);
    if (!wait_until_readable(fileno(in))) return EOF;
  }
}

void wait_for_key_press() {
  write_text(kKeyPrompt, sizeof kKeyPrompt - 1);
  termios original;
  if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &original) == 0) {
    wait_for_terminal_key(original);
  } else if (next_input_char(stdin) == '\n') {
    // That line break ended the number's line and is no key; the next byte,
    // also one already read into stdin's buffer, or the end of input is.
    next_input_char(stdin);
  }
  write_text("\n", 1);
}

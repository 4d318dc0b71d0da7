#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>

namespace {

constexpr char kKeyPrompt[] = "Press any key to continue . . . ";

// Signals whose default action ends the process while the terminal is in
// key mode; their handler puts the settings back, then lets the signal act.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

termios saved_terminal;

void restore_terminal_and_reraise(int signal_number) {
  // tcsetattr and raise are async-signal-safe. SA_RESETHAND has put back the
  // default action, so the re-raised signal ends us once this handler returns.
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  raise(signal_number);
}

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

void wait_for_terminal_key(const termios& original) {
  saved_terminal = original;

  struct sigaction restoring {};
  restoring.sa_handler = restore_terminal_and_reraise;
  restoring.sa_flags = SA_RESETHAND;
  sigemptyset(&restoring.sa_mask);
  struct sigaction previous[std::size(kEndingSignals)];
  bool installed[std::size(kEndingSignals)] = {};
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], nullptr, &previous[i]);
    // An ignored signal stays ignored: the caller chose that for us.
    if (previous[i].sa_handler == SIG_IGN) continue;
    installed[i] = sigaction(kEndingSignals[i], &restoring, nullptr) == 0;
  }

  termios key_mode = original;
  key_mode.c_lflag &= ~(ICANON | ECHO);
  key_mode.c_cc[VMIN] = 1;
  key_mode.c_cc[VTIME] = 0;
  // TCSAFLUSH drops typeahead, so the line break that ended the port number
  // is not taken for the key.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &key_mode);
  read_one_byte();
  // Flushing again swallows the rest of a multi-byte key such as an arrow,
  // which the shell would otherwise receive.
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &original);

  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (installed[i]) sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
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

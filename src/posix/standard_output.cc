#include "standard_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Set once a write has failed for a reason waiting cannot mend (EPIPE,
// EBADF, ENOSPC, ...); nothing more is tried after that.
bool output_ended = false;

// Until the descriptor takes more; false if it never will.
bool wait_until_writable(int fd) {
  pollfd writable{fd, POLLOUT, 0};
  for (;;) {
    if (poll(&writable, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const bool failed = writable.revents & (POLLERR | POLLHUP | POLLNVAL);
    return (writable.revents & POLLOUT) || !failed;
  }
}

// As a cookie stream's write: the count of bytes taken, 0 on failure,
// never negative.
ssize_t write_whole(void*, const char* data, size_t size) {
  size_t done = 0;
  while (done < size && !output_ended) {
    const ssize_t put = write(STDOUT_FILENO, data + done, size - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
               wait_until_writable(STDOUT_FILENO)) {
      continue;
    } else {
      output_ended = true;
    }
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

bool complete_every_standard_output_write() {
  std::FILE* const complete = fopencookie(nullptr, "w", {nullptr, write_whole, nullptr, nullptr});
  if (complete == nullptr) return false;
  // Buffered as stdio buffers the descriptor itself: by line on a terminal.
  if (setvbuf(complete, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ) != 0) {
    std::fclose(complete);
    return false;
  }
  std::fflush(stdout);
  stdout = complete;
  return true;
}

/*
 * Sole ownership of a POSIX descriptor: a move hands it over through release(), which leaves -1
 * behind, the value the destructor and the move assignment pass over.
 */
#pragma once

#include <unistd.h>

// A descriptor that is closed when the object goes.
class OpenFd {
 public:
  OpenFd() = default;
  explicit OpenFd(int fd) : fd_(fd) {}
  OpenFd(OpenFd&& other) noexcept : fd_(other.release()) {}
  OpenFd& operator=(OpenFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~OpenFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

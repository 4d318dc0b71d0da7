#pragma once

#include <sys/types.h>

#include <vector>

// Processes that keep starting, each opening UDP sockets of its own, and
// exiting again at once, so that a walk over /proc meets processes as they
// go. With `fill_table`, the sockets are bound on loopback, so the UDP table
// changes while it is read too. They hold none of the descriptors opened
// after this is made.
class ExitingHolders {
 public:
  explicit ExitingHolders(int starters = 3, bool fill_table = false);
  ~ExitingHolders();
  ExitingHolders(const ExitingHolders&) = delete;
  ExitingHolders& operator=(const ExitingHolders&) = delete;

 private:
  std::vector<pid_t> starters_;
};

// Linked into a test build of portcheck, with replaced_allocation.cc, to
// make an allocation fail where memory could run short in a real run: the
// one numbered PORTCHECK_FAILING_ALLOCATION in the environment, counted
// from 1 in the order they are made, throws std::bad_alloc and says so on
// standard error.
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "replaced_allocation.h"

namespace {

long failing_allocation() {
  static const long number = [] {
    const char* text = std::getenv("PORTCHECK_FAILING_ALLOCATION");
    return text ? std::atol(text) : 0L;
  }();
  return number;
}

std::atomic<long> allocations{0};

}  // namespace

bool allocation_should_fail() {
  if (++allocations != failing_allocation()) return false;
  static const char said[] = "failing allocation made to fail\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, said, sizeof said - 1);
  return true;
}

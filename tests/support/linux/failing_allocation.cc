// Linked into a test build of portcheck in place of the standard operator
// new, to make an allocation fail where memory could run short in a real
// run: the one numbered PORTCHECK_FAILING_ALLOCATION in the environment,
// counted from 1 in the order they are made, throws std::bad_alloc and says
// so on standard error.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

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

void* operator new(std::size_t size) {
  if (++allocations == failing_allocation()) {
    static const char said[] = "failing allocation made to fail\n";
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, said, sizeof said - 1);
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}

// The other forms go through the one above, as the standard library's do,
// so that every allocation is counted and all are freed alike.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
  return operator new(size, nothrow);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

#pragma once

#include <cstddef>
#include <thread>
#include <vector>

// Runs job(0) .. job(count - 1) at the same time, each on a thread of its
// own, and returns when all have ended. Where no more threads can be
// started, for want of threads or of memory, the jobs left run one after
// another on this thread instead. A job must not throw.
template <typename Job>
void run_side_by_side(size_t count, const Job& job) {
  std::vector<std::thread> helpers;
  size_t next = 1;
  try {
    helpers.reserve(count);
    for (; next < count; ++next) helpers.emplace_back([&job, next] { job(next); });
  } catch (...) {
    // std::system_error or std::bad_alloc: `next` and those after it are left.
  }
  if (count > 0) job(0);
  for (; next < count; ++next) job(next);
  for (std::thread& helper : helpers) helper.join();
}

// Under a limit on the address space (`ulimit -v`), each thread's own
// malloc arena, a reservation of 64 MB, and its stack, 8 MB, would take the
// room the tables need: there the threads share one arena, and start with
// small stacks, which is all they use. Call it before the first thread.
void fit_threads_into_the_address_space();

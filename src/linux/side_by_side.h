#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

// Runs job(0) .. job(count - 1) at the same time, each on a thread of its
// own, and returns when all have ended. Where no more threads can be
// started, the jobs left run one after another on this thread instead.
template <typename Job>
void run_side_by_side(size_t count, const Job& job) {
  std::vector<std::thread> helpers;
  size_t next = 1;
  for (; next < count; ++next) {
    try {
      helpers.emplace_back([&job, next] { job(next); });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (count > 0) job(0);
  for (; next < count; ++next) job(next);
  for (std::thread& helper : helpers) helper.join();
}

/*
 * Finds descriptors lost when memory runs short, by failing one allocation of a call per run and
 * comparing what is open before and after. The runner sets thread-local counters that
 * allocation_should_fail() reads and advances, so allocations of other threads neither count nor
 * fail.
 */
#include "descriptor_leaks.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "replaced_allocation.h"

namespace {

// The allocation of this thread to fail, counted from 1 once armed; 0: none.
thread_local long failing = 0;
thread_local long made = 0;
thread_local bool failed = false;

}  // namespace

bool allocation_should_fail() {
  // With failing at 3, allocations 1 and 2 pass, 3 fails and later ones pass again.
  if (failing == 0 || ++made != failing) return false;
  failed = true;
  return true;
}

std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> open;
  DIR* const listing = opendir("/proc/self/fd");
  if (!listing) return {{-1, "cannot list /proc/self/fd"}};
  while (const dirent* entry = readdir(listing)) {
    const int fd = std::atoi(entry->d_name);
    // The listing's own descriptor is gone after closedir, so it would be a false entry.
    if (entry->d_name[0] == '.' || fd == dirfd(listing)) continue;
    char target[512];
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target);
    // readlink adds no terminator, and the -1 of a failed one becomes an empty text.
    open[fd] = std::string(target, static_cast<size_t>(std::max<ssize_t>(length, 0)));
  }
  closedir(listing);
  return open;
}

std::vector<std::string> descriptors_left_by_failed_allocations(const std::function<void()>& call) {
  constexpr long kMostRuns = 100000;
  std::vector<std::string> left;
  for (long run = 1;; ++run) {
    if (run > kMostRuns) return {"still allocating after " + std::to_string(kMostRuns) + " runs"};
    const std::map<int, std::string> before = open_descriptors();
    failed = false;
    made = 0;
    failing = run;
    try {
      call();
    } catch (const std::bad_alloc&) {
    }
    // Disarmed first, since the listing and messages below allocate too.
    failing = 0;
    for (const auto& [fd, what] : open_descriptors()) {
      if (!before.count(fd)) {
        left.push_back("allocation " + std::to_string(run) + " failed, left " + std::to_string(fd) +
                       " -> " + what);
      }
    }
    // Nothing failed, so the call made fewer than `run` allocations.
    if (!failed) return left;
  }
}

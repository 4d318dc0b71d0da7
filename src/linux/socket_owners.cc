// The owner walk: the processes' descriptor tables in /proc, read by a few
// threads, lowest PID first, by these rules, all of them:
//  1. A walker takes the lowest work there is: a part of an open table that
//     fewer than kSharing read, or that shows a wanted socket (any, once no
//     process is left), else the next process, whose table it opens, leaves
//     its links from kPart to the size the kernel tells as parts of kPart,
//     reads the first kPart, and lists the numbers past the size.
//  2. A socket's holder is the lowest PID noted to hold it; it only falls.
//  3. Once every socket has a holder, nothing above the highest is read.
//  4. The pass over the processes' own tables names holders first; the
//     pass over their threads' tables runs for the sockets still without.
//  5. A process's look in a pass is the worst of its readers'; its two
//     passes' looks combine as process_outcome says, never cleared:
//       own table   threads' pass    the process
//       any         did not run      the own table's look
//       gone        any              gone
//       read        any              the worse of the two
//       refused     any              the threads' (read: theirs stand in)
//  6. A socket without a holder shows "-" where some process's outcome is
//     refused, /proc lists not every process, or a pass failed; else "0".
//  7. A failed allocation ends its pass, which then settles nothing.
// Invariants, with the mutex held: every process below pids[next_] was
// taken once; opening_ counts those taken whose parts are not yet told,
// and a walker with nothing to take waits only while it is not 0.
#include "socket_owners.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "side_by_side.h"

namespace {

// More walkers than these mostly wait on the kernel's locks: in all, and
// on one table while other processes are left to take (BENCHMARKS.md).
constexpr size_t kMostWalkers = 6;
constexpr int kSharing = 2;

class Pass {
 public:
  // `own`: the own tables' looks, for the threads' pass; else null.
  Pass(std::span<const int> pids, std::span<const std::uint64_t> wanted,
       const std::vector<Look>* own)
      : pids_(pids), wanted_(wanted), own_(own), looks_(pids.size(), Look::read) {}

  void run(size_t walkers) {
    holders_.assign(wanted_.size(), 0);
    unowned_ = wanted_.size();
    readers_.assign(pids_.size(), 0);
    shown_.assign(pids_.size(), 0);
    run_side_by_side(walkers, [this](size_t) { walk(); });
    assert(failed_ ||
           (opening_ == 0 && parts_.empty() &&
            static_cast<size_t>(std::count(holders_.begin(), holders_.end(), 0)) == unowned_));
  }

  bool failed() const { return failed_; }
  const std::vector<Look>& looks() const { return looks_; }
  // The holder of `inode`, where the pass settled it; else 0.
  int holder(std::uint64_t inode) const {
    const auto at = std::lower_bound(wanted_.begin(), wanted_.end(), inode);
    if (at == wanted_.end() || *at != inode || holders_.empty() || failed_) return 0;
    return holders_[static_cast<size_t>(at - wanted_.begin())];
  }

 private:
  struct Part {
    size_t index;
    int from, to;  // links; to < 0: the process's first look
  };

  void walk() noexcept {
    std::vector<size_t> found;
    std::unique_lock lock(mutex_);
    try {
      for (;;) {
        while (!parts_.empty() && pids_[parts_.front().index] > needed_below_)
          parts_.pop_front();  // rule 3
        if (failed_) return;
        Part part{};
        const bool more = next_ < pids_.size() && pids_[next_] <= needed_below_;
        const auto at = std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) {
          return !more || readers_[p.index] < kSharing || shown_[p.index];
        });
        if (at != parts_.end()) {
          part = *at;
          parts_.erase(at);
        } else if (more) {
          part = {next_++, 0, -1};
          ++opening_;
        } else if (opening_ > 0) {
          changed_.wait(lock);
          continue;
        } else {
          return;
        }
        ++readers_[part.index];
        lock.unlock();
        found.clear();
        const Look look = look_at(part, found);
        lock.lock();
        --readers_[part.index];
        note(found, pids_[part.index]);
        shown_[part.index] = shown_[part.index] || !found.empty();
        looks_[part.index] = worse(looks_[part.index], look);
      }
    } catch (...) {  // std::bad_alloc
      if (!lock.owns_lock()) lock.lock();
      failed_ = true;
      changed_.notify_all();
    }
  }

  Look look_at(const Part& part, std::vector<size_t>& found) {
    const int pid = pids_[part.index];
    if (own_) {  // the threads' pass: each process in one piece
      tell(part.index, 0);
      const Look own = (*own_)[part.index];
      return own == Look::gone ? own : read_thread_tables(pid, own, wanted_, found);
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
    const Table table = open_table(path);
    if (part.to < 0) tell(part.index, table.size);
    const Reading first{0, std::min(table.size, kPart), table.size, &needed_below_, pid};
    return read_table(table, part.to < 0 ? first : Reading{part.from, part.to}, wanted_, found);
  }

  // Rule 1: a table's parts past its first, for any walker.
  void tell(size_t index, int size) {
    const std::lock_guard guard(mutex_);
    assert(opening_ > 0);
    auto at = std::upper_bound(parts_.begin(), parts_.end(), index,
                               [](size_t i, const Part& part) { return i < part.index; });
    for (int from = kPart; from < size; from += kPart, ++at) {
      at = parts_.insert(at, {index, from, std::min(from + kPart, size)});
    }
    --opening_;
    changed_.notify_all();
  }

  void note(const std::vector<size_t>& found, int pid) {
    if (found.empty()) return;
    for (const size_t socket : found) {
      int& holder = holders_[socket];
      if (holder != 0 && holder <= pid) continue;
      unowned_ -= holder == 0;
      holder = pid;
    }
    if (unowned_ == 0) needed_below_ = *std::max_element(holders_.begin(), holders_.end());
  }

  const std::span<const int> pids_;  // ascending
  const std::span<const std::uint64_t> wanted_;
  const std::vector<Look>* const own_;

  std::mutex mutex_;                 // guards what follows
  std::condition_variable changed_;  // parts told, or a failure
  size_t next_ = 0;
  size_t opening_ = 0;
  std::atomic<int> needed_below_{INT_MAX};  // the highest holder, once every socket has one
  std::deque<Part> parts_;                  // ascending; not yet taken
  std::vector<char> readers_;               // of each process, reading it now
  std::vector<char> shown_;                 // of each process: it holds a wanted socket
  std::vector<Look> looks_;                 // of each process
  std::vector<int> holders_;                // of each wanted socket; 0: none yet
  size_t unowned_ = 0;
  bool failed_ = false;
};

}  // namespace

void find_socket_owners(std::span<const std::uint64_t> inodes, std::span<OwnerText> shown,
                        long free_descriptors, bool (*lists_every_process)()) noexcept {
  assert(shown.size() == inodes.size());
  const auto show = [&](size_t line, int holder) {  // -1: "-"
    std::snprintf(shown[line].data(), shown[line].size(), "%d", holder);
    if (holder < 0) shown[line] = {'-'};
  };
  try {
    std::vector<std::uint64_t> wanted(inodes.begin(), inodes.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (!wanted.empty() && wanted.front() == 0) wanted.erase(wanted.begin());
    std::vector<int> pids;
    bool hidden = !wanted.empty() && (!list_processes(pids) || !lists_every_process());
    cpu_set_t cpus;  // any failure (EINVAL past CPU_SETSIZE): all the machine's count
    const size_t usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                              ? static_cast<size_t>(CPU_COUNT(&cpus))
                              : std::max(1u, std::thread::hardware_concurrency());
    const size_t walkers =
        std::min({usable, kMostWalkers, static_cast<size_t>(std::max(1L, free_descriptors))});
    Pass own_tables(pids, wanted, nullptr);
    if (!wanted.empty()) own_tables.run(walkers);
    std::vector<std::uint64_t> unowned;
    std::copy_if(wanted.begin(), wanted.end(), std::back_inserter(unowned),
                 [&](std::uint64_t inode) { return own_tables.holder(inode) == 0; });
    Pass thread_tables(pids, unowned, &own_tables.looks());
    const bool threads_run = !unowned.empty() && !own_tables.failed();
    if (threads_run) thread_tables.run(walkers);
    hidden = hidden || own_tables.failed() || thread_tables.failed();
    for (size_t i = 0; i < pids.size() && !hidden; ++i) {
      const std::optional<Look> threads =
          threads_run ? std::optional(thread_tables.looks()[i]) : std::nullopt;
      hidden = process_outcome(own_tables.looks()[i], threads) == Look::refused;
    }
    for (size_t line = 0; line < inodes.size(); ++line) {
      const int holder =
          std::max(own_tables.holder(inodes[line]), thread_tables.holder(inodes[line]));
      show(line, holder != 0 || inodes[line] == 0 ? holder : hidden ? -1 : 0);
    }
  } catch (...) {  // std::bad_alloc before the walk: nothing settled
    for (size_t line = 0; line < inodes.size(); ++line) show(line, inodes[line] == 0 ? 0 : -1);
  }
}

Look process_outcome(Look own, std::optional<Look> threads) {
  if (!threads || own == Look::gone) return own;
  return own == Look::refused ? *threads : worse(own, *threads);
}

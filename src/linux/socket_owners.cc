// The owner walk: the processes' descriptor tables in /proc, read by a few
// threads, lowest PID first.
//
// The rules, all of them:
//  1. A walker takes the lowest work there is: a part of a table already
//     opened, else the next process. A process's first reader opens its
//     table; where the kernel tells a size over kPart, the links from kPart
//     to the size are left as parts of kPart for any walker, and the first
//     reader reads the first kPart, then lists the numbers past the size.
//  2. A socket's holder is the lowest PID noted to hold it; it only falls.
//  3. Once every wanted socket has a holder, nothing above the highest is
//     read: it cannot change the answer.
//  4. A process's look in one pass is the worst of its readers' looks.
//  5. The pass over the processes' own tables names holders first; the
//     pass over their threads' tables runs for the sockets still without
//     one, and so cannot change a holder the first named.
//  6. One process's looks combine as process_outcome says, never cleared:
//       own table   threads' pass    the process
//       any         did not run      its own table's look
//       gone        any              gone
//       read        read or gone     read
//       read        refused          refused
//       refused     read             read: its threads' tables stand in
//       refused     gone or refused  that look
//  7. A socket without a holder shows "-" where some process's outcome is
//     refused, where /proc lists not every process, or where a pass failed;
//     else "0".
//  8. A failed allocation ends its pass: a holder is then sure only below
//     the first process not finished.
// Invariants, with the mutex held: every process below pids[next_] was
// taken once; readers_left_ counts a process's parts not yet read, and it
// is finished at 0; opening_ counts the processes taken whose parts are not
// yet told, and a walker with nothing to take waits only while it is not 0.
#include "socket_owners.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "proc_view.h"
#include "side_by_side.h"

namespace {

// More walkers than this mostly wait on the kernel's locks.
constexpr size_t kMostWalkers = 6;

unsigned usable_cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

class Pass {
 public:
  // `own`: the own tables' pass's looks, for the threads' pass; else null.
  Pass(std::span<const int> pids, std::span<const std::uint64_t> wanted,
       const std::vector<Look>* own)
      : pids_(pids), wanted_(wanted), own_(own), looks_(pids.size(), Look::read) {}

  void run(size_t walkers) {
    holders_.assign(wanted_.size(), 0);
    unowned_ = wanted_.size();
    readers_left_.assign(pids_.size(), 0);
    run_side_by_side(walkers, [this](size_t) { walk(); });
    assert(failed_ ||
           (opening_ == 0 && parts_.empty() &&
            static_cast<size_t>(std::count(holders_.begin(), holders_.end(), 0)) == unowned_));
    size_t unfinished = 0;
    while (unfinished < next_ && readers_left_[unfinished] == 0) ++unfinished;
    if (failed_ && unfinished < pids_.size()) sure_below_ = pids_[unfinished];
  }

  bool failed() const { return failed_; }
  const std::vector<Look>& looks() const { return looks_; }
  // The holder of `inode`, where the pass settled it; else 0.
  int holder(std::uint64_t inode) const {
    const auto at = std::lower_bound(wanted_.begin(), wanted_.end(), inode);
    if (at == wanted_.end() || *at != inode || holders_.empty()) return 0;
    const int holder = holders_[static_cast<size_t>(at - wanted_.begin())];
    return holder < sure_below_ ? holder : 0;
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
        while (!parts_.empty() && pids_[parts_.front().index] > needed_below_) {
          --readers_left_[parts_.front().index];  // rule 3
          parts_.pop_front();
        }
        if (failed_) return;
        Part part{};
        if (!parts_.empty()) {
          part = parts_.front();
          parts_.pop_front();
        } else if (next_ < pids_.size() && pids_[next_] <= needed_below_) {
          part = {next_++, 0, -1};
          readers_left_[part.index] = 1;
          ++opening_;
        } else if (opening_ > 0) {
          changed_.wait(lock);
          continue;
        } else {
          return;
        }
        lock.unlock();
        found.clear();
        const Look look = part.to < 0 ? first_look(part.index, found) : read_part(part, found);
        lock.lock();
        note(found, pids_[part.index]);
        looks_[part.index] = worse(looks_[part.index], look);
        assert(readers_left_[part.index] > 0);
        --readers_left_[part.index];
      }
    } catch (...) {  // std::bad_alloc
      if (!lock.owns_lock()) lock.lock();
      failed_ = true;
      changed_.notify_all();
    }
  }

  Look first_look(size_t index, std::vector<size_t>& found) {
    const int pid = pids_[index];
    if (own_) {
      tell(index, 0);
      const Look own = (*own_)[index];
      return own == Look::gone ? own : read_thread_tables(pid, own, wanted_, found);
    }
    const Table table = open_table(path_of(pid).data());
    tell(index, table.size);
    if (table.look != Look::read) return table.look;
    const int folder = table.folder.get();
    const Look look = read_links(folder, 0, std::min(table.size, kPart), wanted_, found);
    if (look != Look::read) return look;
    return list_links(folder, table.size, wanted_, found, &needed_below_, pid);
  }

  Look read_part(const Part& part, std::vector<size_t>& found) {
    const Table table = open_table(path_of(pids_[part.index]).data());
    if (table.look != Look::read) return table.look;
    return read_links(table.folder.get(), part.from, part.to, wanted_, found);
  }

  // Rule 1: a table's parts past its first, for any walker.
  void tell(size_t index, int size) {
    const std::lock_guard guard(mutex_);
    auto at = std::upper_bound(parts_.begin(), parts_.end(), index,
                               [](size_t i, const Part& part) { return i < part.index; });
    for (int from = kPart; from < size; from += kPart, ++at) {
      at = parts_.insert(at, {index, from, std::min(from + kPart, size)});
      ++readers_left_[index];
    }
    --opening_;
    changed_.notify_all();
  }

  static std::array<char, 32> path_of(int pid) {
    std::array<char, 32> path;
    std::snprintf(path.data(), path.size(), "/proc/%d/fd", pid);
    return path;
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
  int sure_below_ = INT_MAX;

  std::mutex mutex_;                 // guards what follows
  std::condition_variable changed_;  // parts told, or a failure
  size_t next_ = 0;
  size_t opening_ = 0;
  std::atomic<int> needed_below_{INT_MAX};  // the highest holder, once every socket has one
  std::deque<Part> parts_;                  // ascending; not yet taken
  std::vector<int> readers_left_;           // of each process
  std::vector<Look> looks_;                 // of each process
  std::vector<int> holders_;                // of each wanted socket; 0: none yet
  size_t unowned_ = 0;
  bool failed_ = false;
};

void walk_owners(std::span<const std::uint64_t> inodes, std::span<OwnerText> shown,
                 long free_descriptors, bool (*every_process_listed)()) noexcept {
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
    bool hidden = !wanted.empty() && (!list_processes(pids) || !every_process_listed());
    const size_t walkers = std::min<size_t>(
        {usable_cpus(), kMostWalkers, static_cast<size_t>(std::max(1L, free_descriptors))});
    Pass own_tables(pids, wanted, nullptr);
    if (!wanted.empty()) own_tables.run(walkers);
    std::vector<std::uint64_t> unowned;
    for (const std::uint64_t inode : wanted) {
      if (own_tables.holder(inode) == 0) unowned.push_back(inode);
    }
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

}  // namespace

Look process_outcome(Look own, std::optional<Look> threads) {
  if (!threads || own == Look::gone) return own;
  return own == Look::refused ? *threads : worse(own, *threads);
}

void find_socket_owners(std::span<const std::uint64_t> inodes, std::span<OwnerText> shown,
                        long free_descriptors) noexcept {
  walk_owners(inodes, shown, free_descriptors, proc_lists_every_process);
}

void find_socket_owners_among_listed(std::span<const std::uint64_t> inodes,
                                     std::span<OwnerText> shown, long free_descriptors) noexcept {
  walk_owners(inodes, shown, free_descriptors, [] { return true; });
}

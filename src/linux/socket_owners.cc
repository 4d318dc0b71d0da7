// The owner walk: the processes' descriptor tables in /proc, read by a few
// threads, lowest PID first, by these rules, all of them:
//  1. A walker takes the lowest work it may: a part of an open table that
//     fewer than kSharing read, else the next process: it opens its table,
//     leaves links kPart to the size the kernel tells as parts of kPart,
//     reads the first kPart, and lists the numbers past the size. With
//     neither, it ends.
//  2. A socket's holder is the lowest PID that holds it; once every wanted
//     one has a holder, nothing above the highest is read. Until the wanted
//     sockets are known, each socket read is noted with its PID, to count
//     once it is known to be wanted, and nothing above the lowest holder of
//     the dump's first match is read (it likely holds the rest): once they
//     are known, the walk goes on.
//  3. Threads' tables are read next, for the sockets left without a holder.
//  4. A process's look in a pass is the worst of its readers'; its two
//     passes' looks combine as process_outcome says, never cleared:
//       own table   threads' pass    the process
//       any         did not run      the own table's look
//       gone        any              gone
//       read        any              the worse of the two
//       refused     any              the threads' (read: theirs stand in)
//  5. A socket without a holder shows "-" where some process's outcome is
//     refused, /proc lists not every process, or a pass failed; else "0".
//     A failed allocation ends its pass, which then settles nothing.
// Invariants, with the mutex held: every process below pids[next_] was
// taken once; a table's parts are in parts_ from its opening to their taking.
#include "socket_owners.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <deque>
#include <future>
#include <utility>
#include <vector>

#include "side_by_side.h"

namespace {

// More walkers than these mostly wait on the kernel's locks: in all, and
// on one table (BENCHMARKS.md).
constexpr size_t kMostWalkers = 6;
constexpr int kSharing = 2;

// One walker for each usable core, up to kMostWalkers and `free` descriptors.
size_t walkers_for(long free) {
  cpu_set_t cpus;  // its one failure, EINVAL past CPU_SETSIZE: so many cores
  const size_t usable =
      sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : kMostWalkers;
  return std::min({usable, kMostWalkers, static_cast<size_t>(std::max(1L, free))});
}

class Pass {
 public:
  Pass(std::span<const int> pids, const std::vector<Look>* own)
      : pids_(pids), own_(own), readers_(pids.size()), looks_(pids.size(), Look::read) {}

  void run(long free, std::uint64_t first = 0) {
    first_ = first;
    run_side_by_side(walkers_for(free), [this](size_t) { walk(); });
    const std::lock_guard guard(mutex_);  // know() may come as a walk begun under the dump ends
    assert(failed_ || first || std::ranges::none_of(parts_, [&](auto& p) { return due(p.index); }));
  }

  void know(std::vector<std::uint64_t> wanted) {  // rule 2; once
    const std::lock_guard guard(mutex_);
    assert(!known_);
    known_ = true;
    wanted_ = std::move(wanted);
    holders_.assign(wanted_.size(), 0);
    unowned_ = wanted_.size();
    for (const auto& [inode, pid] : std::exchange(notes_, {})) hold(inode, pid);
  }

  bool failed() const { return failed_; }
  const std::vector<Look>& looks() const { return looks_; }
  // The holder of `inode`, where the pass settled it; else 0.
  int holder(std::uint64_t inode) const {
    const auto at = std::ranges::lower_bound(wanted_, inode);
    if (at == wanted_.end() || *at != inode || failed_) return 0;
    return holders_[static_cast<size_t>(at - wanted_.begin())];
  }

 private:
  struct Part {
    size_t index;
    int from, to;  // links; to < 0: the process's first look
  };

  void walk() noexcept {
    std::vector<std::uint64_t> found;
    std::unique_lock lock(mutex_);
    try {
      for (;;) {
        const bool more = next_ < pids_.size() && due(next_);
        const auto at = std::find_if(parts_.begin(), parts_.end(), [&](const Part& p) {
          return due(p.index) && readers_[p.index] < kSharing;
        });
        if (failed_ || (at == parts_.end() && !more)) return;
        const Part part = at != parts_.end() ? *at : Part{next_++, 0, -1};
        if (at != parts_.end()) parts_.erase(at);
        ++readers_[part.index];
        const std::span<const std::uint64_t> wanted = wanted_;  // empty: not yet known
        lock.unlock();
        found.clear();
        const Look look = look_at(part, wanted, found);
        lock.lock();
        --readers_[part.index];
        for (const std::uint64_t inode : found) hold(inode, pids_[part.index]);
        looks_[part.index] = worse(looks_[part.index], look);
      }
    } catch (...) {  // std::bad_alloc
      if (!lock.owns_lock()) lock.lock();
      failed_ = true;
    }
  }

  Look look_at(const Part& part, std::span<const std::uint64_t> wanted,
               std::vector<std::uint64_t>& found) {
    const int pid = pids_[part.index];
    if (own_) {  // the threads' pass: each process in one piece
      const Look own = (*own_)[part.index];
      return own == Look::gone ? own : read_thread_tables(pid, own, wanted, found);
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
    const Table table = open_table(path);
    if (part.to < 0) {  // rule 1: its parts past the first, for any walker
      const std::lock_guard guard(mutex_);
      auto at = std::ranges::upper_bound(parts_, part.index, {}, &Part::index);
      for (int from = kPart; from < table.size; from += kPart, ++at)
        at = parts_.insert(at, {part.index, from, std::min(from + kPart, table.size)});
    }
    const Reading first{0, std::min(table.size, kPart), table.size, &needed_below_, pid};
    return read_table(table, part.to < 0 ? first : Reading{part.from, part.to}, wanted, found);
  }

  bool due(size_t index) const {  // rule 2: process `index` may be read now
    return pids_[index] <= needed_below_ && (known_ || pids_[index] <= held_back_);
  }

  void hold(std::uint64_t inode, int pid) {  // rule 2
    if (!known_ && inode == first_) held_back_ = std::min(held_back_, pid);
    if (!known_) return notes_.push_back({inode, pid});
    const auto at = std::ranges::lower_bound(wanted_, inode);
    if (at == wanted_.end() || *at != inode) return;  // read before known_, and not wanted
    int& holder = holders_[static_cast<size_t>(at - wanted_.begin())];
    if (holder != 0 && holder <= pid) return;  // a holder only falls
    unowned_ -= std::exchange(holder, pid) == 0;
    if (unowned_ == 0) needed_below_ = *std::ranges::max_element(holders_);
  }

  const std::span<const int> pids_;     // ascending
  const std::vector<Look>* const own_;  // the own tables' looks, for the threads' pass; else null

  std::mutex mutex_;  // guards what follows
  size_t next_ = 0;
  std::uint64_t first_ = 0;                 // the dump's first match, begun under it; by run()
  int held_back_ = INT_MAX;                 // until known_: the lowest holder of first_
  std::atomic<int> needed_below_{INT_MAX};  // the highest holder, once every socket has one
  std::deque<Part> parts_;                  // ascending; not yet taken
  std::vector<char> readers_;               // of each process, reading it now
  std::vector<Look> looks_;                 // of each process
  bool known_ = false;                      // wanted_ is set, and holders_
  std::vector<std::uint64_t> wanted_;       // sorted
  std::vector<int> holders_;                // of each wanted socket; 0: none yet
  std::vector<std::pair<std::uint64_t, int>> notes_;  // until known_: each socket read
  size_t unowned_ = 0;
  bool failed_ = false;
};

}  // namespace

struct OwnerWalk::Walk {
  std::vector<int> pids;
  bool listed = list_processes(pids);
  Pass own{pids, nullptr};
  std::future<void> walking;  // the own tables' pass, where begun; waited for first
};

OwnerWalk::OwnerWalk() = default;
OwnerWalk::~OwnerWalk() = default;

void OwnerWalk::begin(long spare, std::uint64_t first) noexcept {
  std::call_once(begun_, [&] {
    if (spare < 1) return;  // the dump holds every descriptor: find() walks
    try {
      auto walk = std::make_unique<Walk>();
      walk->walking = std::async(std::launch::async, &Pass::run, &walk->own, spare, first);
      walk_ = std::move(walk);
    } catch (...) {  // std::bad_alloc, std::system_error: find() walks
    }
  });
}

void OwnerWalk::find(std::span<const std::uint64_t> inodes, std::span<OwnerText> shown, long free,
                     bool (*lists_every_process)()) noexcept {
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
    if (wanted.empty()) {  // no line's socket has an inode: nothing to walk
      for (size_t line = 0; line < inodes.size(); ++line) show(line, 0);
      return;
    }
    if (!walk_) walk_ = std::make_unique<Walk>();
    Pass& own = walk_->own;  // the own tables' pass
    own.know(wanted);
    if (walk_->walking.valid()) walk_->walking.get();  // what it read before it was told
    own.run(free);                                     // and the rest
    std::erase_if(wanted, [&](std::uint64_t inode) { return own.holder(inode) != 0; });
    const bool threads_run = !wanted.empty() && !own.failed();
    Pass threads(walk_->pids, &own.looks());  // the threads' tables' pass
    threads.know(std::move(wanted));          // for those the own tables left without a holder
    if (threads_run) threads.run(free);
    bool hidden = !walk_->listed || !lists_every_process() || own.failed() || threads.failed();
    for (size_t i = 0; i < walk_->pids.size() && !hidden; ++i) {
      const std::optional<Look> theirs =
          threads_run ? std::optional(threads.looks()[i]) : std::nullopt;
      hidden = process_outcome(own.looks()[i], theirs) == Look::refused;
    }
    for (size_t line = 0; line < inodes.size(); ++line) {
      const int holder = std::max(own.holder(inodes[line]), threads.holder(inodes[line]));
      show(line, holder != 0 || inodes[line] == 0 ? holder : hidden ? -1 : 0);
    }
  } catch (...) {  // std::bad_alloc: nothing settled
    for (size_t line = 0; line < inodes.size(); ++line) show(line, inodes[line] == 0 ? 0 : -1);
  }
}

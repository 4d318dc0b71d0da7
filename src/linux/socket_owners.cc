// The owner walk: the processes' descriptor tables in /proc, read by a few
// threads that take PIDs from one counter, lowest first.
#include "socket_owners.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "descriptor_tables.h"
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

// One pass over the processes for the sockets `wanted`, reading each
// process's own table or, in the threads' pass, its threads' tables. A big
// own table is read in halves by two walkers, and holds back what is above
// it once it shows a wanted socket.
// Invariants, with the mutex held:
//  - the processes below pids[next_] were each taken by one walker, and
//    each is finished once every reader of it has noted its holders;
//  - a socket's holder is the lowest PID noted to hold it, and only falls;
//  - unowned_ counts the sockets without one.
// Once every socket has a holder below pids[next_] (needed_below_), no
// later process can change the answer, and the pass ends. A failure to
// allocate ends it too: then a holder is sure only below the first process
// not finished.
class Pass {
 public:
  Pass(std::span<const int> pids, std::span<const std::uint64_t> wanted, std::vector<char>& refused,
       bool threads)
      : pids_(pids), wanted_(wanted), refused_(refused), threads_(threads) {}

  void run(size_t walkers) {
    holders_.resize(wanted_.size());
    unowned_ = wanted_.size();
    readers_left_.resize(pids_.size());
    finished_.resize(pids_.size());
    run_side_by_side(walkers, [this](size_t) { walk(); });
    assert(failed_ ||
           (opening_.empty() && parts_.empty() &&
            static_cast<size_t>(std::count(holders_.begin(), holders_.end(), 0)) == unowned_));
    const auto unfinished = std::find(finished_.begin(), finished_.end(), 0);
    if (failed_ && unfinished != finished_.end())
      sure_below_ = pids_[unfinished - finished_.begin()];
  }

  bool failed() const { return failed_; }
  // The holder of `inode`, where the pass settled it; else 0.
  int holder(std::uint64_t inode) const {
    const auto at = std::lower_bound(wanted_.begin(), wanted_.end(), inode);
    if (at == wanted_.end() || *at != inode || holders_.empty()) return 0;
    const int holder = holders_[static_cast<size_t>(at - wanted_.begin())];
    return holder < sure_below_ ? holder : 0;
  }

 private:
  struct Part {  // of a big table, for any walker
    size_t index;
    int from, to;
  };

  void walk() noexcept {
    std::vector<size_t> found;
    std::unique_lock lock(mutex_);
    try {
      for (;;) {
        if (failed_) return;
        std::optional<Part> part;
        size_t index;
        bool refused_before = false;
        const bool more = next_ < pids_.size() && pids_[next_] <= needed_below_;
        const auto lowest =
            std::min_element(parts_.begin(), parts_.end(),
                             [](const Part& a, const Part& b) { return a.index < b.index; });
        if (lowest != parts_.end() && pids_[lowest->index] > needed_below_) {
          index = lowest->index;  // nothing in it can change the answer now
          parts_.erase(lowest);
          if (--readers_left_[index] == 0) finish(index);
          continue;
        }
        if (lowest != parts_.end() && !held_back(lowest->index)) {
          part = *lowest;
          parts_.erase(lowest);
          index = part->index;
        } else if (more && !held_back(next_)) {
          index = next_++;
          assert(readers_left_[index] == 0 && !finished_[index]);
          readers_left_[index] = 1;
          refused_before = refused_[index];
          refused_[index] = 0;
          opening_.push_back(index);  // until it tells its size, it may share parts
        } else if (!opening_.empty() || more || !parts_.empty()) {
          changed_.wait(lock);
          continue;
        } else {
          return;
        }
        lock.unlock();
        found.clear();
        const Look look = part ? read_links(path_of(index).data(), part->from, part->to, wanted_,
                                            found, &needed_below_, pids_[index])
                               : read_process(index, refused_before, found);
        lock.lock();
        note(found, pids_[index]);
        refused_[index] = refused_[index] || look == Look::refused;
        assert(readers_left_[index] > 0);
        if (--readers_left_[index] == 0) finish(index);
      }
    } catch (...) {  // std::bad_alloc
      if (!lock.owns_lock()) lock.lock();
      failed_ = true;
      changed_.notify_all();
    }
  }

  // No process is taken above one that is still being read and has shown a
  // wanted socket: the sockets without a holder are most likely in it.
  bool held_back(size_t index) const {
    return std::any_of(holding_.begin(), holding_.end(), [&](size_t at) { return at < index; });
  }

  void finish(size_t index) {
    finished_[index] = 1;
    const auto at = std::find(holding_.begin(), holding_.end(), index);
    if (at == holding_.end()) return;
    holding_.erase(at);
    changed_.notify_all();  // what it held back may go on
  }

  std::array<char, 32> path_of(size_t index) const {
    std::array<char, 32> path;
    std::snprintf(path.data(), path.size(), "/proc/%d/fd", pids_[index]);
    return path;
  }

  // A process just taken: its own table, a big one shared, or its threads'.
  Look read_process(size_t index, bool refused_before, std::vector<size_t>& found) {
    bool told = false;
    const auto share = [&](int size) {
      std::unique_lock guard(mutex_);
      // A big table waits for those below it to tell their sizes, so that
      // it is held back behind any of them that shows a wanted socket.
      const auto below = [&] {
        return std::any_of(opening_.begin(), opening_.end(), [&](size_t at) { return at < index; });
      };
      if (size >= kBigTable) changed_.wait(guard, [&] { return failed_ || !below(); });
      opening_.erase(std::find(opening_.begin(), opening_.end(), index));
      told = true;
      changed_.notify_all();
      if (size < kBigTable) return size;
      note(found, pids_[index]);  // the sample's
      if (!found.empty()) holding_.push_back(index);
      // One held back leaves even its first part for later, or for nobody.
      const int half = (size + 1) / 2;
      const int kept = held_back(index) ? 0 : half;
      for (int from = kept; from < size; from += half) {
        parts_.push_back({index, from, std::min(from + half, size)});
        ++readers_left_[index];
      }
      return kept;
    };
    const Look look = threads_ ? read_thread_tables(pids_[index], refused_before, wanted_, found)
                               : read_table(path_of(index).data(), wanted_, found, share,
                                            &needed_below_, pids_[index]);
    if (!told) share(0);
    return look;
  }

  void note(const std::vector<size_t>& found, int pid) {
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
  std::vector<char>& refused_;  // of each process: the last pass could not look into it
  const bool threads_;
  int sure_below_ = INT_MAX;

  std::mutex mutex_;                 // guards what follows
  std::condition_variable changed_;  // parts shared, a size told, a holder read, or a failure
  size_t next_ = 0;
  std::atomic<int> needed_below_{INT_MAX};  // the highest holder, once every socket has one
  std::vector<size_t> opening_;             // processes taken whose size is not yet told
  std::vector<Part> parts_;                 // shared, and not yet taken
  std::vector<size_t> holding_;             // shared, unfinished, and shown to hold a wanted socket
  std::vector<char> readers_left_;          // of each process: its readers not yet done
  std::vector<int> holders_;                // of each wanted socket; 0: none yet
  size_t unowned_ = 0;
  std::vector<char> finished_;  // of each process
  bool failed_ = false;
};

}  // namespace

void find_socket_owners(std::span<const std::uint64_t> inodes, std::span<OwnerText> shown,
                        long free_descriptors) noexcept {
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
    bool hidden = !wanted.empty() && (!list_processes(pids) || !proc_lists_every_process());
    std::vector<char> refused(pids.size());
    const size_t walkers = std::min<size_t>(
        {usable_cpus(), kMostWalkers, static_cast<size_t>(std::max(1L, free_descriptors))});
    // What the processes' own tables show stands; their threads' tables
    // may only name holders for the sockets still without one.
    Pass own_tables(pids, wanted, refused, false);
    if (!wanted.empty()) own_tables.run(walkers);
    std::vector<std::uint64_t> unowned;
    for (const std::uint64_t inode : wanted) {
      if (own_tables.holder(inode) == 0) unowned.push_back(inode);
    }
    Pass thread_tables(pids, unowned, refused, true);
    if (!unowned.empty() && !own_tables.failed()) thread_tables.run(walkers);
    hidden = hidden || own_tables.failed() || thread_tables.failed() ||
             std::find(refused.begin(), refused.end(), 1) != refused.end();
    for (size_t line = 0; line < inodes.size(); ++line) {
      const int holder =
          std::max(own_tables.holder(inodes[line]), thread_tables.holder(inodes[line]));
      show(line, holder != 0 || inodes[line] == 0 ? holder : hidden ? -1 : 0);
    }
  } catch (...) {  // std::bad_alloc before the walk: nothing settled
    for (size_t line = 0; line < inodes.size(); ++line) show(line, inodes[line] == 0 ? 0 : -1);
  }
}

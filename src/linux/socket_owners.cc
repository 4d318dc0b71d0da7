#include "socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "side_by_side.h"

namespace {

std::vector<int> process_ids_ascending() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = readdir(proc)) {
    int pid;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    const auto [stop, error] = std::from_chars(entry->d_name, end, pid);
    if (error == std::errc{} && stop == end) pids.push_back(pid);
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// The inode of a descriptor link "socket:[12345]", or 0 for anything else.
std::uint64_t socket_inode_of(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() < prefix.size() + 2 || link.substr(0, prefix.size()) != prefix ||
      link.back() != ']') {
    return 0;
  }
  std::uint64_t inode = 0;
  const char* first = link.data() + prefix.size();
  const char* last = link.data() + link.size() - 1;
  const auto [stop, error] = std::from_chars(first, last, inode);
  return error == std::errc{} && stop == last ? inode : 0;
}

// Looks through processes' descriptors for the sockets wanted, on several
// threads, since every descriptor costs a lookup in /proc of its own.
// PIDs are handed out in ascending order, and none once every socket has a
// holder, so every PID below a holder found is looked at and the lowest
// holder wins. A process with many descriptors is shared out in slices as
// its folder is read, so one large holder does not keep one thread busy
// while the others wait.
class OwnerWalk {
 public:
  OwnerWalk(std::span<const std::uint64_t> wanted, std::vector<int> pids)
      : wanted_(wanted), owner_(std::make_unique<std::atomic<int>[]>(wanted.size())),
        unowned_(wanted.size()), pids_(std::move(pids)) {}

  void run() {
    constexpr unsigned kMostWalkers = 16;
    const unsigned walkers = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1,
                                                  std::min<size_t>(kMostWalkers, pids_.size()));
    run_side_by_side(walkers, [this](size_t) { walk(); });
  }

  // 0 when no holder was found.
  int owner_of(std::uint64_t inode) const {
    const auto found = std::lower_bound(wanted_.begin(), wanted_.end(), inode);
    return owner_[static_cast<size_t>(found - wanted_.begin())].load();
  }
  bool some_hidden() const { return some_hidden_.load(); }

 private:
  using Folder = std::shared_ptr<DIR>;  // a process's fd folder, closed by its last user
  struct Slice {
    int pid;
    Folder folder;
    std::vector<int> fds;
  };
  static constexpr size_t kSliceSize = 256;
  // Heap order that keeps the lowest PID's slice on top: only those settle
  // who holds what.
  static bool lowest_pid_on_top(const Slice& a, const Slice& b) { return a.pid > b.pid; }

  void walk() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!slices_.empty()) {
        const Slice slice = take_lowest_slice();
        lock.unlock();
        resolve(slice);
        lock.lock();
      } else if (unowned_.load() > 0 && next_pid_ < pids_.size()) {
        const int pid = pids_[next_pid_++];
        ++listing_;
        lock.unlock();
        list(pid);
        lock.lock();
        --listing_;
        more_work_.notify_all();
      } else if (listing_ == 0) {
        return;  // nothing left, and no folder being read can add more
      } else {
        more_work_.wait(lock);
      }
    }
  }

  // Reads a process's fd folder, handing out full slices as they fill.
  void list(int pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
    DIR* opened = opendir(path);
    if (!opened) {
      // A process that exited in the meantime holds nothing.
      if (errno != ENOENT) some_hidden_.store(true);
      return;
    }
    const Folder folder(opened, closedir);
    Slice slice{pid, folder, {}};
    while (const dirent* entry = readdir(folder.get())) {
      int fd;
      const char* end = entry->d_name + std::strlen(entry->d_name);
      if (std::from_chars(entry->d_name, end, fd).ptr != end) continue;  // "." and ".."
      slice.fds.push_back(fd);
      if (slice.fds.size() == kSliceSize) {
        {
          const std::lock_guard guard(mutex_);
          slices_.push_back(std::move(slice));
          std::push_heap(slices_.begin(), slices_.end(), lowest_pid_on_top);
        }
        more_work_.notify_one();
        slice = {pid, folder, {}};
        // Lower PIDs settle more than this one can: help them first.
        resolve_slices_below(pid);
        if (cannot_help(pid)) return;
      }
    }
    resolve(slice);
  }

  void resolve_slices_below(int pid) {
    for (;;) {
      std::unique_lock lock(mutex_);
      if (slices_.empty() || slices_.front().pid >= pid) return;
      const Slice slice = take_lowest_slice();
      lock.unlock();
      resolve(slice);
    }
  }

  // With the mutex held and some slice waiting.
  Slice take_lowest_slice() {
    std::pop_heap(slices_.begin(), slices_.end(), lowest_pid_on_top);
    Slice lowest = std::move(slices_.back());
    slices_.pop_back();
    return lowest;
  }

  void resolve(const Slice& slice) {
    if (cannot_help(slice.pid)) return;
    const int folder_fd = dirfd(slice.folder.get());
    for (const int fd : slice.fds) {
      char name[12];
      *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
      char link[64];
      const ssize_t length = readlinkat(folder_fd, name, link, sizeof link);
      if (length <= 0) continue;
      const std::uint64_t inode = socket_inode_of({link, static_cast<size_t>(length)});
      if (inode == 0) continue;
      const auto found = std::lower_bound(wanted_.begin(), wanted_.end(), inode);
      if (found != wanted_.end() && *found == inode) {
        held_by(static_cast<size_t>(found - wanted_.begin()), slice.pid);
      }
    }
  }

  // Once every socket has a holder, a PID above all of them changes nothing.
  bool cannot_help(int pid) const { return unowned_.load() == 0 && pid > highest_owner_.load(); }

  void held_by(size_t index, int pid) {
    std::atomic<int>& owner = owner_[index];
    int seen = owner.load();
    while (seen == 0 || pid < seen) {
      if (owner.compare_exchange_weak(seen, pid)) {
        int highest = highest_owner_.load();
        while (pid > highest && !highest_owner_.compare_exchange_weak(highest, pid)) {
        }
        if (seen == 0) unowned_.fetch_sub(1);
        return;
      }
    }
  }

  std::span<const std::uint64_t> wanted_;  // sorted, no repeats, no 0
  std::unique_ptr<std::atomic<int>[]> owner_;
  std::atomic<size_t> unowned_;
  std::atomic<int> highest_owner_{0};  // at least every owner now set
  std::atomic<bool> some_hidden_{false};
  const std::vector<int> pids_;  // ascending

  std::mutex mutex_;  // guards what follows
  std::condition_variable more_work_;
  std::vector<Slice> slices_;  // a heap, lowest PID on top
  size_t next_pid_ = 0;
  int listing_ = 0;  // folders being read
};

}  // namespace

std::vector<std::string> find_socket_owners(std::span<const std::uint64_t> inodes) {
  std::vector<std::uint64_t> wanted;
  for (std::uint64_t inode : inodes) {
    if (inode != 0) wanted.push_back(inode);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  // No process is looked at when no socket needs an owner.
  OwnerWalk walk(wanted, wanted.empty() ? std::vector<int>{} : process_ids_ascending());
  if (!wanted.empty()) walk.run();

  std::vector<std::string> column;
  column.reserve(inodes.size());
  for (std::uint64_t inode : inodes) {
    if (inode == 0) {
      column.emplace_back("0");
      continue;
    }
    const int holder = walk.owner_of(inode);
    column.emplace_back(holder ? std::to_string(holder) : walk.some_hidden() ? "-" : "0");
  }
  return column;
}

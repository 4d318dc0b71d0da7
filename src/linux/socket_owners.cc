// The owner walk: each process's descriptor table in /proc, read whole by
// one of a few threads that take PIDs from one counter, lowest first.
#include "socket_owners.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "posix/open_fd.h"
#include "proc_view.h"
#include "side_by_side.h"

namespace {

// More walkers than this mostly wait on the kernel's locks.
constexpr size_t kMostWalkers = 6;

// How a look at one table, or one process, ended.
enum class Look { read, gone, refused };

// A process that has gone holds nothing. Any other failure, the kernel
// refusing us or a want of descriptors, means it was not looked at.
Look look_after(int error) {
  return error == ENOENT || error == ESRCH ? Look::gone : Look::refused;
}

// The inode of a descriptor link "socket:[12345]", or 0 for anything else.
std::uint64_t socket_inode_of(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() < prefix.size() + 2 || !link.starts_with(prefix) || link.back() != ']') return 0;
  const char* end = link.data() + link.size() - 1;
  std::uint64_t inode = 0;
  const auto [stop, error] = std::from_chars(link.data() + prefix.size(), end, inode);
  return error == std::errc{} && stop == end ? inode : 0;
}

// Notes the wanted sockets among an open table's links, as their places in
// `wanted` (sorted). A readlink, not a stat: a stat follows the link into
// the file's own file system (NFS, FUSE), which may hang.
struct LinkReader {
  int folder;
  std::span<const std::uint64_t> wanted;
  std::vector<size_t>& found;
  // Where set, reading stops once no PID above this may change the answer.
  const std::atomic<int>* needed_below = nullptr;
  int pid = 0;
  Look look = Look::read;
  unsigned count = 0;

  bool operator()(int fd) {  // false once refused, or no longer needed
    if (needed_below && ++count % 256 == 0 && pid > needed_below->load(std::memory_order_relaxed)) {
      return false;
    }
    char name[12];
    *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
    char link[64];
    const ssize_t length = readlinkat(folder, name, link, sizeof link);
    if (length < 0) {
      if (look_after(errno) == Look::gone) return true;  // not open, or closed meanwhile
      look = Look::refused;
      return false;
    }
    const std::uint64_t inode = socket_inode_of({link, static_cast<size_t>(length)});
    const auto at = std::lower_bound(wanted.begin(), wanted.end(), inode);
    if (inode != 0 && at != wanted.end() && *at == inode) found.push_back(at - wanted.begin());
    return true;
  }
};

OpenFd open_folder(const char* path) {
  return OpenFd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Reads the descriptor table at `path` (/proc/PID/fd, or a thread's).
// Where the kernel tells a folder's size (Linux 6.2 on), that many are
// open, most likely 0 to size-1 (a process gets its lowest free number):
// those are read unlisted, up to what `share(size)` keeps for this reader,
// and only the numbers past them are listed, from the listing's offset for
// them, a number plus two; where that cannot be set, the listing starts
// over, passing over what was read.
template <typename Share>
Look read_table(const char* path, std::span<const std::uint64_t> wanted, std::vector<size_t>& found,
                const Share& share, const std::atomic<int>* needed_below = nullptr, int pid = 0) {
  const OpenFd folder = open_folder(path);
  if (folder.get() < 0) return look_after(errno);
  LinkReader read{folder.get(), wanted, found, needed_below, pid};
  struct stat status;
  const bool sized = fstat(folder.get(), &status) == 0 && status.st_size < INT_MAX - 2;
  const int likely = sized ? static_cast<int>(status.st_size) : 0;
  for (int fd = 0, kept = share(likely); fd < kept; ++fd) {
    if (!read(fd)) return read.look;
  }
  if (likely > 0) lseek(folder.get(), static_cast<off_t>(likely) + 2, SEEK_SET);
  const int error = list_numbers(folder.get(), [&](int fd) { return fd < likely || read(fd); });
  return read.look == Look::read && error ? look_after(error) : read.look;
}

// The links [from, to) of the table at `path`, the half of a big table that
// its first reader shared.
Look read_links(const char* path, int from, int to, std::span<const std::uint64_t> wanted,
                std::vector<size_t>& found, const std::atomic<int>* needed_below, int pid) {
  const OpenFd folder = open_folder(path);
  if (folder.get() < 0) return look_after(errno);
  LinkReader read{folder.get(), wanted, found, needed_below, pid};
  for (int fd = from; fd < to && read(fd); ++fd) {
  }
  return read.look;
}

// The tables of process `pid`'s threads that differ from its own (a thread
// that unshared its table, or the one left when the main thread exited)
// and from each other.
Look read_thread_tables(int pid, bool refused_before, std::span<const std::uint64_t> wanted,
                        std::vector<size_t>& found) {
  // The kernel says whether we may look into the process at all, without
  // opening anything: a plain user looks at another user's process once.
  if (refused_before && syscall(SYS_kcmp, pid, pid, KCMP_FILES, 0, 0) != 0 && errno != ENOSYS) {
    return look_after(errno);
  }
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/task", pid);
  std::vector<int> threads;
  {  // closed before the threads' tables are opened: one descriptor at a time
    const OpenFd task = open_folder(path);
    if (task.get() < 0) return look_after(errno);
    const int error = list_numbers(task.get(), [&](int thread) {
      if (thread != pid) threads.push_back(thread);
      return true;
    });
    if (error) return look_after(error);
  }
  Look look = Look::read;
  std::vector<int> tables_read;
  for (const int thread : threads) {
    // Where kcmp is refused or missing, the tables are taken to differ.
    const auto shares = [&](int other) {
      return syscall(SYS_kcmp, other, thread, KCMP_FILES, 0, 0) == 0;
    };
    if (shares(pid) || std::any_of(tables_read.begin(), tables_read.end(), shares)) continue;
    tables_read.push_back(thread);
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/fd", pid, thread);
    const auto keep_all = [](int size) { return size; };
    if (read_table(path, wanted, found, keep_all) == Look::refused) look = Look::refused;
  }
  return look;
}

unsigned usable_cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// One pass over the processes for the sockets `wanted`, reading each
// process's own table or, in the threads' pass, its threads' tables. A big
// own table is read by two walkers, each reading a half: more mostly wait
// on that process's locks in the kernel.
// Invariants, with the mutex held:
//  - the processes below pids[next_] were each taken by one walker, and
//    each is finished once every reader of it has noted its holders;
//  - a socket's holder is the lowest PID noted to hold it, and only falls;
//  - unowned_ counts the sockets without one.
// Once every socket has a holder below pids[next_], no later process can
// change the answer, and the pass ends. A failure to allocate ends it too:
// then a holder is sure only below the first process not finished.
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
           (opening_ == 0 && halves_.empty() &&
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
  // Smaller tables are read whole: sharing costs an open and a hand-over.
  static constexpr int kSharedFrom = 1024;
  struct Half {  // the second half of a big table, for another walker
    size_t index;
    int from, to;
  };

  void walk() noexcept {
    std::vector<size_t> found;
    std::unique_lock lock(mutex_);
    try {
      for (;;) {
        if (failed_) return;
        std::optional<Half> half;
        size_t index;
        bool refused_before = false;
        if (!halves_.empty()) {
          half = halves_.front();
          halves_.erase(halves_.begin());
          index = half->index;
        } else if (next_ < pids_.size() && !settled_below(pids_[next_])) {
          index = next_++;
          assert(readers_left_[index] == 0 && !finished_[index]);
          readers_left_[index] = 1;
          refused_before = refused_[index];
          refused_[index] = 0;
          ++opening_;  // until it tells its size, it may share a half
        } else if (opening_ > 0) {
          changed_.wait(lock);
          continue;
        } else {
          return;
        }
        lock.unlock();
        found.clear();
        const Look look = half ? read_links(path_of(index).data(), half->from, half->to, wanted_,
                                            found, &needed_below_, pids_[index])
                               : read_process(index, refused_before, found);
        lock.lock();
        note(found, pids_[index]);
        refused_[index] = refused_[index] || look == Look::refused;
        assert(readers_left_[index] > 0);
        if (--readers_left_[index] == 0) finished_[index] = 1;
      }
    } catch (...) {  // std::bad_alloc
      if (!lock.owns_lock()) lock.lock();
      failed_ = true;
      changed_.notify_all();
    }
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
      const std::lock_guard guard(mutex_);
      --opening_;
      told = true;
      changed_.notify_all();
      if (size < kSharedFrom) return size;
      halves_.push_back({index, size / 2, size});  // may throw: then nothing was shared
      ++readers_left_[index];
      return size / 2;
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

  // Asked at most once per walker after the last socket has a holder.
  bool settled_below(int pid) const {
    return unowned_ == 0 && *std::max_element(holders_.begin(), holders_.end()) < pid;
  }

  const std::span<const int> pids_;  // ascending
  const std::span<const std::uint64_t> wanted_;
  std::vector<char>& refused_;  // of each process: the last pass could not look into it
  const bool threads_;
  int sure_below_ = INT_MAX;

  std::mutex mutex_;                 // guards what follows
  std::condition_variable changed_;  // a half shared, a size told, or a failure
  size_t next_ = 0;
  std::atomic<int> needed_below_{INT_MAX};  // the highest holder, once every socket has one
  size_t opening_ = 0;              // walkers that took a process and have not told its size
  std::vector<Half> halves_;        // shared, and not yet taken
  std::vector<char> readers_left_;  // of each process: its readers not yet done
  std::vector<int> holders_;        // of each wanted socket; 0: none yet
  size_t unowned_ = 0;
  std::vector<char> finished_;  // of each process
  bool failed_ = false;
};

// The processes in /proc, ascending; false where /proc cannot be listed.
bool list_processes(std::vector<int>& pids) {
  const OpenFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return false;
  const int error = list_numbers(proc.get(), [&](int pid) {
    pids.push_back(pid);
    return true;
  });
  std::sort(pids.begin(), pids.end());
  return error == 0;
}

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

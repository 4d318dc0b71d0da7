// The owner walk: the processes' descriptor folders in /proc, read in
// ascending PID order on several threads.
#include "socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "posix/open_fd.h"
#include "proc_view.h"
#include "side_by_side.h"

namespace {

// A process that has gone holds nothing; any other failure to read it means
// it was not looked at.
bool gone(int error) { return error == ENOENT || error == ESRCH; }

OpenFd open_folder(const std::string& path) {
  return OpenFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Calls `visit` with each name in the folder that is a number, until it
// returns false. Returns 0 or the errno value that stopped the listing.
template <typename Visit>
int list_numbers(int folder, const Visit& visit) {
  alignas(dirent64) char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = getdents64(folder, buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* end = entry->d_name + std::strlen(entry->d_name);
      int number;
      const auto [stop, error] = std::from_chars(entry->d_name, end, number);
      if (error == std::errc{} && stop == end && stop != entry->d_name && !visit(number)) return 0;
    }
  }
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

// Adds the inodes of the socket links among `fds` to `sockets`; false when
// the process refuses its links. A readlink, not a stat: a stat follows the
// link into the file's own file system (NFS, FUSE), which may hang.
bool read_links(int folder, const std::vector<int>& fds, std::vector<std::uint64_t>& sockets) {
  for (const int fd : fds) {
    char name[12];
    *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
    char link[64];
    const ssize_t length = readlinkat(folder, name, link, sizeof link);
    if (length < 0) {
      if (gone(errno)) continue;  // closed meanwhile
      return false;
    }
    if (const std::uint64_t inode = socket_inode_of({link, static_cast<size_t>(length)})) {
      sockets.push_back(inode);
    }
  }
  return true;
}

// The descriptor numbers a table of `count` most likely holds: a process is
// given its lowest free number, so 0 to count-1. The first chunk samples
// the whole range, so that a table holding many wanted sockets shows itself
// a holder's at once, before anything is spent above it; the rest follow in
// order, as the kernel laid them out.
std::vector<int> likely_descriptors(int count, int chunk) {
  std::vector<int> numbers;
  numbers.reserve(static_cast<size_t>(count));
  const auto sampled = [&](int k) { return static_cast<int>(1LL * k * count / chunk); };
  for (int k = 0; k < chunk; ++k) numbers.push_back(sampled(k));
  for (int k = 0, number = 0; number < count; ++number) {
    if (k < chunk && number == sampled(k)) {
      ++k;
    } else {
      numbers.push_back(number);
    }
  }
  return numbers;
}

unsigned usable_cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Descriptors that may still be opened: the limit less those open now.
long free_descriptors() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  const OpenFd own = open_folder("/proc/self/fd");
  if (own.get() < 0) return errno == EMFILE || errno == ENFILE ? 0 : 1;
  long open_now = -1;  // the listing's own
  list_numbers(own.get(), [&](int) {
    ++open_now;
    return true;
  });
  return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, LONG_MAX)) - open_now;
}

// Sockets by inode, in open slots rather than a node each: a walk may note
// every socket on the machine, with the lock held, before the table is
// complete.
class SocketBook {
 public:
  struct Socket {
    std::uint64_t inode = 0;  // 0: a free slot
    int holder = 0;           // the lowest PID seen to hold it; 0: none yet
    bool wanted = false;
    bool by_thread = false;   // `holder` comes from a thread's own table
  };

  Socket* find(std::uint64_t inode) {
    if (slots_.empty()) return nullptr;
    Socket& slot = place(slots_, inode);
    return slot.inode == inode ? &slot : nullptr;
  }

  // The socket of this inode (not 0), noted first if it is new. Throws
  // std::bad_alloc with the book unchanged.
  Socket& note(std::uint64_t inode) {
    if ((used_ + 1) * 4 > slots_.size() * 3) {
      std::vector<Socket> bigger(std::max<size_t>(1024, slots_.size() * 2));
      for (const Socket& socket : slots_) {
        if (socket.inode != 0) place(bigger, socket.inode) = socket;
      }
      slots_.swap(bigger);
    }
    Socket& slot = place(slots_, inode);
    used_ += slot.inode == 0;
    slot.inode = inode;
    return slot;
  }

 private:
  // The slot holding `inode`, or the free one where it would go: the top
  // bits of a Fibonacci hash, then the slots after it.
  static Socket& place(std::vector<Socket>& slots, std::uint64_t inode) {
    const size_t last = slots.size() - 1;
    size_t slot = (inode * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(slots.size()));
    while (slots[slot].inode != inode && slots[slot].inode != 0) slot = (slot + 1) & last;
    return slots[slot];
  }

  std::vector<Socket> slots_;  // a power of two of them, at most 3/4 used
  size_t used_ = 0;
};

}  // namespace

// Lower PIDs settle who holds what, so the work is a queue in PID order: a
// walker reads the next 128 links of the lowest folder that has some
// listed, and only when none has, takes the next PID and lists its folder,
// whose chunks become work as they are listed. One big holder alone
// (10,000 descriptors, 35 ms) would take as long as the whole table, so a
// folder is shared, by two readers at most: more mostly wait on that
// process's locks in the kernel.
//
// The walk starts while the table is still being read: every socket seen is
// noted with its lowest holder, in case it is wanted later. Two conditions
// hold work back, and nothing else does:
//  - once every wanted socket has a holder, a PID at or above the highest
//    holder changes nothing: its work waits while the table may still bring
//    a socket without one, and is given up once the table is complete;
//  - no PID and no chunk above the lowest folder that holds a wanted socket
//    and has links left, or whose sample is unread: the sockets still
//    without a holder are most likely further on in that folder.
//
// Each folder holds a place from the moment its PID is taken, and the walk
// has as many places as free descriptors, counted once as it starts; an
// open that fails all the same means that process was not looked at. The
// lowest folder is never held back, so places are always given back.
//
// A socket that no process's table holds is then looked for in the threads'
// own tables, where they differ from their process's: a thread that
// unshared its table, or a main thread that has exited. A thread's table
// never replaces a holder that a process's table gave.
//
// A failure to allocate ends the walk: the holders it settled are kept, and
// the sockets it could not settle get none.
class SocketOwners::Walk {
 public:
  ~Walk() {
    complete();
    finish();
  }

  // Matched sockets; the first not of inode 0 starts the walk.
  void want(std::span<const std::uint64_t> inodes);

  // No socket is wanted after this.
  void complete() {
    const std::lock_guard guard(mutex_);
    complete_ = true;
    changed_.notify_all();
  }

  // Once the table is complete.
  void finish() {
    std::call_once(started_, [] {});  // none starts from now on
    if (run_here_) {
      run_here_ = false;
      run();
    }
    if (thread_.joinable()) thread_.join();
  }

  // The lowest holder, if the walk settled it; else 0.
  int owner_of(std::uint64_t inode) {
    const Socket* socket = sockets_.find(inode);
    if (!socket || !socket->wanted) return 0;
    // After a failure, a holder is sure if every lower PID was read; one
    // from the first pass, too, once the second had begun.
    const bool sure = !failed_ || (threads_pass_ && !socket->by_thread) ||
                      socket->holder <= settled_below_;
    return sure ? socket->holder : 0;
  }
  bool some_hidden() const { return some_hidden_; }

 private:
  using Socket = SocketBook::Socket;
  struct Folder {
    int pid = 0;
    OpenFd fd;
    std::vector<int> fds;  // descriptor numbers to read: listed so far, or likely
    size_t next = 0;       // the first not handed out
    int readers = 0;
    bool listing = true;   // its lister is still at it
    bool sample_unread = false;  // read unlisted, and its first chunk not yet noted
    bool holds = false;    // it gave some wanted socket its holder
    bool work_left() const { return listing || next < fds.size() || readers > 0; }
  };
  using FolderAt = std::list<Folder>::iterator;
  static constexpr size_t kChunk = 128;
  static constexpr int kReadersPerFolder = 2;
  static constexpr size_t kMostWalkers = 6;
  static constexpr long kForTables = 4;  // what the dumps may still open

  void start() {
    // A thread of its own: the walk goes on while the caller reads the table.
    std::call_once(started_, [this] {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::exception&) {
        run_here_ = true;
      }
    });
  }
  void run() noexcept;

  // Runs the walker loop on one thread; a failure there ends the walk.
  void walk() noexcept {
    std::unique_lock lock(mutex_, std::defer_lock);
    try {
      lock.lock();
      walk_until_done(lock);
    } catch (const std::exception&) {
      if (!lock.owns_lock()) lock.lock();
      fail_locked();
    }
  }
  void walk_until_done(std::unique_lock<std::mutex>& lock);

  // With the mutex held, as is all that follows but the listers.
  int cutoff() const {
    if (unowned_ > 0) return INT_MAX;
    if (holders_.empty()) return complete_ ? 0 : INT_MAX;
    return holders_.rbegin()->first;
  }
  bool given_up(int pid) const { return complete_ && pid >= cutoff(); }
  // The lowest folder that holds back the work above it.
  int barrier() const {
    for (const Folder& folder : folders_) {
      if (folder.sample_unread || (folder.holds && folder.work_left())) return folder.pid;
    }
    return INT_MAX;
  }
  bool held_back(int pid) const { return pid >= cutoff() || pid > barrier(); }

  // The lowest folder with a chunk to read now, or folders_.end().
  FolderAt folder_with_a_chunk() {
    for (auto folder = folders_.begin(); folder != folders_.end();) retire_if_done(folder++);
    for (auto folder = folders_.begin(); folder != folders_.end(); ++folder) {
      if (held_back(folder->pid)) break;  // and so is every folder after it
      if (folder->next < folder->fds.size() && folder->readers < kReadersPerFolder) return folder;
    }
    return folders_.end();
  }
  void read_chunk(std::unique_lock<std::mutex>& lock, FolderAt folder);

  // A folder given up, or read to the end, gives its place back.
  void retire_if_done(FolderAt folder) {
    if (given_up(folder->pid)) folder->next = folder->fds.size();
    if (folder->work_left()) return;
    const bool held_others_back = folder->pid == barrier();
    const bool places_were_full = folders_.size() >= places_;
    folders_.erase(folder);
    // Waking every walker for each folder would cost more than the folder.
    if (held_others_back || places_were_full || folders_.empty()) changed_.notify_all();
  }
  void note_holders(const std::vector<std::uint64_t>& sockets, int pid, Folder* folder);
  void check_invariants();
  void fail_locked() noexcept;

  // Called with `lock` released, and return with it held: list `folder`'s
  // descriptors, handing them out in chunks; or, in the threads' pass, read
  // its threads' own tables.
  void list_process(std::unique_lock<std::mutex>& lock, FolderAt folder, size_t index);
  void look_at_threads(std::unique_lock<std::mutex>& lock, FolderAt folder, bool refused_before);

  std::once_flag started_;
  std::thread thread_;
  bool run_here_ = false;  // no thread could be started: the walk runs in finish()

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<int> pids_;     // ascending
  std::vector<bool> looked_;  // of each in pids_: looked into in the first pass
  size_t next_pid_ = 0;
  bool walking_ = false;  // pids_ is known
  bool threads_pass_ = false;
  std::list<Folder> folders_;  // ascending PID, one per place taken
  size_t places_ = 1;
  bool some_hidden_ = false;
  bool complete_ = false;
  bool failed_ = false;
  int settled_below_ = 0;  // after a failure: holders up to it are sure
  SocketBook sockets_;     // wanted, or seen while the table was still being read
  std::map<int, size_t> holders_;  // the wanted sockets' holders, and how many each holds
  size_t unowned_ = 0;             // wanted sockets without a holder
  size_t wanted_ = 0;
  [[maybe_unused]] int last_cutoff_ = INT_MAX;  // for the assertions
};

void SocketOwners::Walk::want(std::span<const std::uint64_t> inodes) {
  if (std::all_of(inodes.begin(), inodes.end(), [](std::uint64_t inode) { return inode == 0; })) {
    return;
  }
  start();
  const std::lock_guard guard(mutex_);
  if (complete_) return;
  const int before = cutoff();
  try {
    for (const std::uint64_t inode : inodes) {
      if (inode == 0) continue;
      Socket* socket = failed_ ? sockets_.find(inode) : &sockets_.note(inode);
      if (!socket || socket->wanted) continue;
      socket->wanted = true;
      if (failed_) continue;
      ++wanted_;
      if (socket->holder == 0) {
        ++unowned_;
        continue;
      }
      ++holders_[socket->holder];
      for (Folder& folder : folders_) folder.holds = folder.holds || folder.pid == socket->holder;
    }
  } catch (const std::exception&) {
    fail_locked();
  }
  if (cutoff() > before) changed_.notify_all();  // work held back may go on
}

void SocketOwners::Walk::run() noexcept {
  try {
    const bool every_process = proc_lists_every_process();
    long places = free_descriptors();
    {
      std::unique_lock lock(mutex_);
      if (!complete_ && places - kForTables < 1) {
        // No room beside the table's own descriptors: walk once they are closed.
        changed_.wait(lock, [&] { return complete_ || failed_; });
        lock.unlock();
        places = free_descriptors();
        lock.lock();
      } else if (!complete_) {
        places -= kForTables;
      }
      places_ = static_cast<size_t>(std::max(1L, places));
    }
    std::vector<int> pids;
    const OpenFd proc = open_folder("/proc");
    const int error = proc.get() < 0 ? errno : list_numbers(proc.get(), [&](int pid) {
      pids.push_back(pid);
      return true;
    });
    std::sort(pids.begin(), pids.end());
    std::vector<bool> looked(pids.size());
    const std::lock_guard guard(mutex_);
    if (!every_process || error) some_hidden_ = true;
    if (!error) pids_ = std::move(pids);
    looked_ = std::move(looked);
    walking_ = true;
  } catch (const std::exception&) {
    const std::lock_guard guard(mutex_);
    fail_locked();
    return;
  }
  // Where no more threads can be started, the walkers there are do it all.
  const size_t walkers = std::min<size_t>({usable_cpus(), kMostWalkers, places_});
  run_side_by_side(walkers, [this](size_t) { walk(); });
}

void SocketOwners::Walk::walk_until_done(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    check_invariants();
    if (failed_) return;
    if (const FolderAt folder = folder_with_a_chunk(); folder != folders_.end()) {
      read_chunk(lock, folder);
    } else if (next_pid_ < pids_.size() && !given_up(pids_[next_pid_])) {
      if (held_back(pids_[next_pid_]) || folders_.size() >= places_) {
        changed_.wait(lock);
        continue;
      }
      const size_t index = next_pid_++;
      const FolderAt folder = folders_.emplace(folders_.end());  // the highest PID yet
      folder->pid = pids_[index];
      // Only processes looked into before are looked at again: see
      // look_at_threads().
      const bool refused_before = threads_pass_ && !looked_[index];
      lock.unlock();
      if (threads_pass_) {
        look_at_threads(lock, folder, refused_before);
      } else {
        list_process(lock, folder, index);
      }
      folder->listing = false;
      retire_if_done(folder);
    } else if (!folders_.empty() || !complete_) {
      changed_.wait(lock);  // work in progress, or the table, may bring more
    } else if (!threads_pass_ && unowned_ > 0) {
      // What the first pass found stands; the threads' tables may only name
      // holders for the sockets still without one.
      threads_pass_ = true;
      next_pid_ = 0;
      holders_.clear();
      changed_.notify_all();
    } else {
      changed_.notify_all();
      return;
    }
  }
}

void SocketOwners::Walk::read_chunk(std::unique_lock<std::mutex>& lock, FolderAt folder) {
  const size_t first = folder->next;
  const size_t end = std::min(folder->fds.size(), first + kChunk);
  // A copy: the lister may add to fds meanwhile.
  const std::vector<int> chunk(folder->fds.begin() + static_cast<long>(first),
                               folder->fds.begin() + static_cast<long>(end));
  folder->next = end;
  ++folder->readers;
  lock.unlock();
  std::vector<std::uint64_t> sockets;
  const bool read = read_links(folder->fd.get(), chunk, sockets);
  lock.lock();
  --folder->readers;
  note_holders(sockets, folder->pid, &*folder);
  if (first == 0 && folder->sample_unread) {
    folder->sample_unread = false;
    changed_.notify_all();  // work above it may go on
  }
  if (!read) {
    some_hidden_ = true;
    folder->next = folder->fds.size();
  }
  retire_if_done(folder);
}

void SocketOwners::Walk::note_holders(const std::vector<std::uint64_t>& sockets, int pid,
                                      Folder* folder) {
  for (const std::uint64_t inode : sockets) {
    // Once the table is complete, only the wanted sockets matter.
    Socket* socket = complete_ ? sockets_.find(inode) : &sockets_.note(inode);
    if (!socket || (complete_ && !socket->wanted)) continue;
    if (socket->holder != 0 && (socket->holder <= pid || (threads_pass_ && !socket->by_thread))) {
      continue;
    }
    if (socket->wanted) {
      ++holders_[pid];
      if (socket->holder == 0) {
        --unowned_;
      } else if (--holders_[socket->holder] == 0) {
        holders_.erase(socket->holder);
      }
      if (folder) folder->holds = true;
    }
    socket->holder = pid;
    socket->by_thread = threads_pass_;
  }
}

void SocketOwners::Walk::check_invariants() {
#ifndef NDEBUG
  const int now = cutoff();
  assert(!complete_ || now <= last_cutoff_);  // once nothing more is wanted, holders only fall
  last_cutoff_ = now;
  assert(std::is_sorted(folders_.begin(), folders_.end(),
                        [](const Folder& a, const Folder& b) { return a.pid < b.pid; }));
  assert(folders_.size() <= places_);
  for (const Folder& folder : folders_) {
    assert(folder.readers >= 0 && folder.readers <= kReadersPerFolder);
    assert(folder.next <= folder.fds.size());
    assert(folder.fds.empty() || folder.fd.get() >= 0);
  }
  if (!threads_pass_ && !failed_) {
    size_t held = 0;
    for (const auto& [pid, count] : holders_) held += count;
    assert(held + unowned_ == wanted_);
  }
#endif
}

void SocketOwners::Walk::fail_locked() noexcept {
  if (!failed_) {
    failed_ = true;
    some_hidden_ = true;
    // Below the lowest PID not yet read to the end, holders are settled.
    settled_below_ = !walking_ ? 0 : next_pid_ < pids_.size() ? pids_[next_pid_] : INT_MAX;
    if (!folders_.empty()) settled_below_ = std::min(settled_below_, folders_.front().pid);
  }
  changed_.notify_all();
}

void SocketOwners::Walk::list_process(std::unique_lock<std::mutex>& lock, FolderAt folder,
                                      size_t index) {
  OpenFd fd = open_folder("/proc/" + std::to_string(folder->pid) + "/fd");
  int error = fd.get() < 0 ? errno : 0;
  // Its size, where the kernel tells it (Linux 6.2 on), shows a big table at
  // once. Its likely numbers are read without listing them, and only those
  // past them are listed: a listing costs a quarter of what reading costs.
  struct stat status;
  const off_t size = fd.get() >= 0 && fstat(fd.get(), &status) == 0 ? status.st_size : 0;
  const bool big = size > static_cast<off_t>(kChunk) && size <= INT_MAX;
  const int listed_from = big ? static_cast<int>(size) : 0;
  std::vector<int> batch;
  if (listed_from > 0) batch = likely_descriptors(listed_from, kChunk);
  const int folder_fd = fd.get();
  bool empty = listed_from == 0;
  const auto hand_out = [&](bool more_to_come) {
    const std::lock_guard guard(mutex_);
    if (fd.get() >= 0) {  // the first batch: the folder is shared from now on
      folder->fd = std::move(fd);
      folder->sample_unread = listed_from > 0;
    }
    folder->fds.insert(folder->fds.end(), batch.begin(), batch.end());
    if (batch.size() > kChunk) {
      changed_.notify_all();
    } else if (more_to_come) {
      changed_.notify_one();  // the last is left to the lister, free by then
    }
    batch.clear();
    return !given_up(folder->pid) && !failed_;
  };
  std::vector<std::uint64_t> sockets;
  bool refused = false;
  if (folder_fd >= 0) {
    if (listed_from > 0) {
      hand_out(true);
      // The listing's offset is a descriptor number plus two; where it
      // cannot be set, the listing starts over and skips what was read.
      lseek(folder_fd, static_cast<off_t>(listed_from) + 2, SEEK_SET);
    }
    error = list_numbers(folder_fd, [&](int number) {
      if (number < listed_from) return true;
      empty = false;
      batch.push_back(number);
      return batch.size() < kChunk || hand_out(true);
    });
    // A folder of one chunk is read at once: handing it to another walker
    // would cost more than its links.
    if (fd.get() >= 0) {
      refused = !read_links(folder_fd, batch, sockets);
    } else {
      hand_out(false);
    }
  }
  // An empty table may be a process we may not look into: ask for
  // something that needs the same rights.
  if (!error && empty) {
    char link[PATH_MAX];
    const std::string cwd = "/proc/" + std::to_string(folder->pid) + "/cwd";
    if (readlink(cwd.c_str(), link, sizeof link) < 0) error = errno;
  }
  lock.lock();
  note_holders(sockets, folder->pid, &*folder);
  looked_[index] = !error;
  if (refused || (error && !gone(error))) some_hidden_ = true;
}

void SocketOwners::Walk::look_at_threads(std::unique_lock<std::mutex>& lock, FolderAt folder,
                                         bool refused_before) {
  const int pid = folder->pid;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  // Another user's threads refuse us as its table did. Our own process may
  // still show them: once its main thread has exited, the kernel refuses
  // the process's table to all but root, not its living threads' tables.
  // The task folder has two links more than the process has threads, so a
  // zombie, whose one thread is gone, has none left to look at.
  struct stat status;
  bool looked = !refused_before || (stat(task.c_str(), &status) == 0 &&
                                    status.st_uid == geteuid() && status.st_nlink > 3);
  std::vector<int> threads, own_tables;
  if (looked) {
    const OpenFd listing = open_folder(task);
    const int error = listing.get() < 0 ? errno : list_numbers(listing.get(), [&](int thread) {
      if (thread != pid) threads.push_back(thread);
      return true;
    });
    looked = !error || gone(error);
  }
  std::vector<std::uint64_t> sockets;
  for (const int thread : threads) {
    // Where kcmp is refused or missing, the folder is read anyway.
    const auto same_table = [&](int other) {
      return syscall(SYS_kcmp, other, thread, KCMP_FILES, 0, 0) == 0;
    };
    if (same_table(pid) || std::any_of(own_tables.begin(), own_tables.end(), same_table)) continue;
    own_tables.push_back(thread);
    const OpenFd table = open_folder(task + "/" + std::to_string(thread) + "/fd");
    std::vector<int> fds;
    int error = table.get() < 0 ? errno : list_numbers(table.get(), [&](int fd) {
      fds.push_back(fd);
      return true;
    });
    if (!error && !read_links(table.get(), fds, sockets)) error = EACCES;
    if (error && !gone(error)) {
      looked = false;
      // Where one thread refuses us as the process did, so do the others:
      // they share its owner. (A user namespace shows processes of users it
      // does not map as nobody's, so a nobody cannot tell them from its own.)
      if (refused_before) break;
    }
  }
  lock.lock();
  note_holders(sockets, pid, nullptr);
  if (!looked) some_hidden_ = true;
}

SocketOwners::SocketOwners() : walk_(std::make_unique<Walk>()) {}
SocketOwners::~SocketOwners() = default;

void SocketOwners::want(std::span<const std::uint64_t> inodes) { walk_->want(inodes); }

std::vector<std::string> SocketOwners::column(std::span<const std::uint64_t> inodes) {
  // No process is looked at when no socket needs an owner.
  want(inodes);
  walk_->complete();
  walk_->finish();

  std::vector<std::string> column;
  column.reserve(inodes.size());
  for (const std::uint64_t inode : inodes) {
    const int holder = inode == 0 ? 0 : walk_->owner_of(inode);
    column.emplace_back(holder                                ? std::to_string(holder)
                        : inode != 0 && walk_->some_hidden() ? "-"
                                                              : "0");
  }
  return column;
}

#include "socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "proc_view.h"
#include "socket_book.h"

namespace {

// A process that has gone holds nothing; any other failure to read it means
// it was not looked at.
bool gone(int error) { return error == ENOENT || error == ESRCH; }

template <typename Number>
bool parse_whole(std::string_view text, Number& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return !text.empty() && error == std::errc{} && stop == end;
}

// Calls `visit` with each name in the folder open as `folder`. Returns 0 or
// the errno value that stopped the listing; `visit` returning false stops
// it too.
template <typename Visit>
int list_folder(int folder, const Visit& visit) {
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
      if (!visit(std::string_view(entry->d_name))) return 0;
    }
  }
}

// The inode of a descriptor link "socket:[12345]", or 0 for anything else.
std::uint64_t socket_inode_of(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() < prefix.size() + 2 || link.substr(0, prefix.size()) != prefix ||
      link.back() != ']') {
    return 0;
  }
  std::uint64_t inode = 0;
  return parse_whole(link.substr(prefix.size(), link.size() - prefix.size() - 1), inode) ? inode
                                                                                          : 0;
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

unsigned usable_cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many folders the walk may hold open at once: the descriptor limit,
// less the descriptors open now and those the four tables may still open.
// Where the limit is plenty, they are not counted; should they be more than
// thought, the walk learns it from its first failed open.
int folders_the_descriptor_limit_allows() {
  rlimit limit;
  constexpr rlim_t kPlenty = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  constexpr long kForTables = 4, kInPassing = 2;
  if (limit.rlim_cur >= kPlenty) {
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 2, INT_MAX));
  }
  long open_now = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
    open_now += fcntl(static_cast<int>(fd), F_GETFD) != -1;
  }
  const long spare = static_cast<long>(limit.rlim_cur) - open_now - kForTables - kInPassing;
  return static_cast<int>(std::max(1L, spare));
}

}  // namespace

// Reads the processes' descriptor folders in ascending PID order, on
// several threads; every lookup of a descriptor costs a few microseconds in
// the kernel, and a busy server has thousands.
//
// One rule hands out the work: a walker reads the next chunk of the lowest
// PID's folder that has some left, and only when none has, lists the folder
// of the next PID. Lower PIDs settle who holds what, so finishing them first
// is what lets the walk stop. Folders are shared in chunks, not each read by
// one walker, because one big holder or pre-fork parent alone (10,000
// descriptors, 35 ms) would take as long as the whole table; at most three
// walkers share one, since more only wait on that process's lock in the
// kernel.
//
// The walk starts while the table is still being read, and the wanted
// sockets arrive one by one: every socket seen is noted with its lowest
// holder, in case it is wanted later. Once every wanted socket has a holder,
// a PID at or above the highest holder changes nothing: such PIDs are held
// back while the table may still bring a socket without one, and given up
// once it is complete. While a holder's folder is still being read, PIDs
// above the highest holder are held back too: the sockets still without
// one are most likely further on in that folder.
//
// A socket that no process's table holds is then looked for in the threads'
// own descriptor tables, where they can differ from their process's: a
// thread that unshared its table, or a main thread that has exited. Only
// processes looked into in the first pass are looked at again, and a
// thread's table never replaces a holder that a process's table gave.
//
// A failure to allocate ends the walk: the holders it settled are kept, and
// the sockets it could not settle get none.
class SocketOwners::Walk {
 public:
  ~Walk() {
    complete();
    finish();
    for (const Folder& folder : folders_) close(folder.fd);  // left by a failed walk
  }

  // Matched sockets; the first not of inode 0 starts the walk.
  void want(std::span<const std::uint64_t> inodes) {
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
        SocketBook::Socket* socket = failed_ ? sockets_.find(inode) : &sockets_.note(inode);
        if (!socket || socket->wanted) continue;
        if (!failed_) {
          if (socket->holder == 0) {
            ++unowned_;
          } else {
            ++holders_[socket->holder];
          }
          ++wanted_;
        }
        socket->wanted = true;
      }
    } catch (const std::exception&) {
      fail_locked();
    }
    // Walkers held back may go on.
    if (cutoff() > before) changed_.notify_all();
  }

  void start() {
    std::call_once(started_, [this] {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::exception&) {
        run_here_ = true;
      }
    });
  }

  // No socket is wanted after this.
  void complete() {
    const std::lock_guard guard(mutex_);
    if (complete_) return;
    complete_ = true;
    // Folders held back are given up now; those in use, once left.
    for (auto folder = folders_.begin(); folder != folders_.end();) {
      if (!may_matter(folder->pid)) folder->next = folder->fds.size();
      folder = folder->users == 0 && folder->next == folder->fds.size() ? retire(folder)
                                                                          : std::next(folder);
    }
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
  int owner_of(std::uint64_t inode) const {
    const SocketBook::Socket* socket = sockets_.find(inode);
    if (!socket || !socket->wanted || socket->holder == 0) return 0;
    // After a failure, a holder is sure if every lower PID was read; one
    // from the first pass, too, once the second had begun.
    const bool sure = !failed_ || (threads_pass_ && !socket->by_thread) ||
                      socket->holder <= settled_below_;
    return sure ? socket->holder : 0;
  }
  bool some_hidden() const { return some_hidden_; }

 private:
  // One descriptor table being read: a process's, or one of its threads'.
  struct Folder {
    int pid = 0;           // whose holders it names: the process, for a thread too
    int fd = -1;           // open while it is listed or read
    std::vector<int> fds;  // descriptor numbers listed so far
    size_t next = 0;       // the first not handed out
    int users = 0;         // its lister until the listing ends, and walkers reading a chunk
    bool holds = false;    // it gave some wanted socket its holder
  };
  static constexpr size_t kChunk = 128;
  // Measured on a 9,900-descriptor folder: two readers take half the time
  // of one, four no less than three, eight more than four.
  static constexpr int kReadersPerFolder = 3;
  // Three readers on the holder's folder and one lister going on: more only
  // wait on the kernel's locks, or read past the holders.
  static constexpr unsigned kMostWalkers = 4;

  void run() noexcept {
    unsigned walkers = 1;
    std::vector<std::thread> helpers;
    try {
      const bool every_process = proc_lists_every_process();
      const int budget = folders_the_descriptor_limit_allows();
      walkers = std::max(1u, std::min({usable_cpus(), kMostWalkers, static_cast<unsigned>(budget)}));
      helpers.reserve(walkers - 1);
      {
        const std::lock_guard guard(mutex_);
        folder_budget_ = budget;
        listing_.reserve(walkers);
      }
      std::optional<std::vector<int>> pids = process_ids_ascending();
      std::vector<bool> looked(pids ? pids->size() : 0);
      const std::lock_guard guard(mutex_);
      if (!every_process || !pids) some_hidden_ = true;
      if (pids) pids_ = std::move(*pids);
      looked_ = std::move(looked);
      walking_ = true;
    } catch (const std::exception&) {
      fail();
      return;
    }
    for (unsigned walker = 1; walker < walkers; ++walker) {
      try {
        helpers.emplace_back([this] { walk(); });
      } catch (const std::exception&) {
        break;  // the walkers there are do it all
      }
    }
    walk();
    for (std::thread& helper : helpers) helper.join();
  }

  std::optional<std::vector<int>> process_ids_ascending() {
    const int proc = open_folder("/proc");
    if (proc < 0) return std::nullopt;
    const OpenFolder closing{*this, proc};
    std::vector<int> pids;
    const int error = list_folder(proc, [&](std::string_view name) {
      int pid;
      if (parse_whole(name, pid)) pids.push_back(pid);
      return true;
    });
    if (error) return std::nullopt;
    std::sort(pids.begin(), pids.end());
    return pids;
  }

  // With the mutex held. Once every wanted socket has a holder, a PID at or
  // above the highest holder changes nothing. While the table is still being
  // read, that holds only until it brings a socket without one, so PIDs past
  // that point are held back, not given up.
  int cutoff() const {
    if (unowned_ > 0) return INT_MAX;
    if (holders_.empty()) return complete_ ? 0 : INT_MAX;
    return holders_.rbegin()->first;
  }
  bool may_matter(int pid) const { return pid < cutoff(); }
  bool given_up(int pid) const { return complete_ && !may_matter(pid); }
  int highest_holder() const { return holders_.empty() ? 0 : holders_.rbegin()->first; }
  // Whether `pid` is worth reading now: it may matter, and no holder's
  // folder that is still being read comes before it.
  bool worth_reading(int pid) const {
    return may_matter(pid) && (holding_folders_ == 0 || pid <= highest_holder());
  }

  void walk() noexcept {
    try {
      walk_until_done();
    } catch (const std::exception&) {
      fail();
    }
  }

  void walk_until_done() {
    std::unique_lock lock(mutex_);
    for (;;) {
      check_invariants();
      if (failed_) return;
      if (Folder* folder = lowest_with_work()) {
        const size_t first = folder->next;
        const size_t end = std::min(folder->fds.size(), first + kChunk);
        const std::vector<int> chunk(folder->fds.begin() + static_cast<long>(first),
                                     folder->fds.begin() + static_cast<long>(end));
        folder->next = end;
        ++folder->users;
        lock.unlock();
        std::vector<std::uint64_t> sockets;
        const bool read = read_links(folder->fd, chunk, sockets);
        lock.lock();
        note_holders(sockets, folder->pid, folder);
        if (!read) {
          some_hidden_ = true;
          folder->next = folder->fds.size();
        }
        release(*folder);
      } else if (next_pid_ < pids_.size() && worth_reading(pids_[next_pid_])) {
        const size_t index = next_pid_++;
        // A process not looked into the first time is not looked at again.
        if (threads_pass_ && !looked_[index]) continue;
        const int pid = pids_[index];
        listing_.push_back(pid);  // room for every walker is kept
        lock.unlock();
        std::vector<Listed> tables;
        if (threads_pass_) {
          tables = list_threads(pid);
        } else {
          tables.push_back(list_descriptors(pid, "/proc/" + std::to_string(pid) + "/fd"));
        }
        lock.lock();
        if (!threads_pass_) looked_[index] = tables.front().looked_into;
        for (const Listed& table : tables) note(table, pid);
        listing_.erase(std::find(listing_.begin(), listing_.end(), pid));
        if (listing_.empty() && folders_.empty()) changed_.notify_all();  // the walk may end
      } else if (!listing_.empty() || !folders_.empty() || !complete_) {
        // Work in progress may add more; the table may bring more sockets.
        changed_.wait(lock);
      } else if (!threads_pass_ && unowned_ > 0) {
        // What the first pass found stands; the threads' tables may only
        // name holders for the sockets still without one.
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

  // With the mutex held: what walk() relies on, checked in debug builds.
  void check_invariants() {
#ifndef NDEBUG
    const int now = cutoff();
    // Once no socket can be wanted any more, holders only fall.
    assert(!complete_ || now <= last_cutoff_);
    last_cutoff_ = now;
    assert(std::is_sorted(folders_.begin(), folders_.end(),
                          [](const Folder& a, const Folder& b) { return a.pid < b.pid; }));
    int holding = 0;
    for (const Folder& folder : folders_) {
      assert(folder.users >= 0 && folder.users <= kReadersPerFolder + 1);
      assert(folder.next <= folder.fds.size());
      assert(folder.fd >= 0);
      holding += folder.holds;
    }
    assert(holding == holding_folders_);
    assert(folders_open_ >= static_cast<int>(folders_.size()));
    if (!threads_pass_ && !failed_) {
      size_t held = 0;
      for (const auto& [pid, count] : holders_) held += count;
      assert(held + unowned_ == wanted_);
    }
#endif
  }

  // With the mutex held.
  Folder* lowest_with_work() {
    for (auto folder = folders_.begin(); folder != folders_.end();) {
      if (given_up(folder->pid)) {
        folder->next = folder->fds.size();
        if (folder->users == 0) {
          folder = retire(folder);
          continue;
        }
      }
      // A holder's own folder is never held back behind itself.
      if ((folder->holds ? may_matter(folder->pid) : worth_reading(folder->pid)) &&
          folder->next < folder->fds.size() &&
          folder->users < kReadersPerFolder) {
        return &*folder;
      }
      ++folder;
    }
    return nullptr;
  }

  // With the mutex held: one user less; a folder nobody can use is closed.
  void release(Folder& folder) {
    --folder.users;
    if (folder.users > 0 || folder.next < folder.fds.size()) return;
    retire(std::find_if(folders_.begin(), folders_.end(),
                        [&](const Folder& f) { return &f == &folder; }));
  }

  std::list<Folder>::iterator retire(std::list<Folder>::iterator folder) {
    close_folder(folder->fd, true);
    const bool held_back_others = folder->holds && --holding_folders_ == 0;
    const auto next = folders_.erase(folder);
    // Waking every walker for each folder done would cost more than the
    // folder: only the end, or PIDs held back for it, may matter to them.
    if (held_back_others || (folders_.empty() && listing_.empty())) changed_.notify_all();
    return next;
  }

  // What reading one descriptor folder gave, to be noted with the mutex held.
  struct Listed {
    std::vector<std::uint64_t> sockets;
    bool looked = true;        // false: some of it could not be read
    bool looked_into = false;  // it was opened and read
    Folder* shared = nullptr;  // too big for one walker: handed out in chunks
  };

  // Closes a folder of the walk's when it goes, unless a shared Folder took it.
  struct OpenFolder {
    Walk& walk;
    int fd;
    ~OpenFolder() {
      if (fd >= 0) walk.close_folder(fd, false);
    }
  };

  // Lists a descriptor folder. A small one is read here at once; a big one
  // is handed out in chunks as its numbers come, so that other walkers can
  // read them meanwhile.
  Listed list_descriptors(int pid, const std::string& path) {
    Listed listed;
    OpenFolder folder{*this, open_folder(path.c_str())};
    int error = folder.fd < 0 ? errno : 0;
    bool empty = true;
    if (const int fd = folder.fd; fd >= 0) {
      std::vector<int> batch;
      const auto hand_out = [&] {
        const std::lock_guard guard(mutex_);
        if (!listed.shared) {
          // In PID order, which listers of several PIDs may reach in turn.
          const auto after = std::find_if(folders_.begin(), folders_.end(),
                                          [&](const Folder& f) { return f.pid > pid; });
          listed.shared = &*folders_.emplace(after);
          listed.shared->pid = pid;
          listed.shared->fd = std::exchange(folder.fd, -1);
          listed.shared->users = 1;
        }
        listed.shared->fds.insert(listed.shared->fds.end(), batch.begin(), batch.end());
        batch.clear();
        changed_.notify_one();  // one chunk more
        return !given_up(pid) && !failed_;
      };
      error = list_folder(fd, [&](std::string_view name) {
        int number;
        if (!parse_whole(name, number)) return true;  // "." and ".."
        empty = false;
        batch.push_back(number);
        return batch.size() < kChunk || hand_out();
      });
      if (listed.shared) {
        hand_out();
      } else {
        listed.looked = read_links(fd, batch, listed.sockets);
      }
      listed.looked_into = !error;
    }
    // An empty table may be a process we may not look into: ask for
    // something that needs the same rights.
    if (!error && empty) {
      char link[PATH_MAX];
      const std::string cwd = path.substr(0, path.size() - 2) + "cwd";
      if (readlink(cwd.c_str(), link, sizeof link) < 0) error = errno;
    }
    if (error && !gone(error)) {
      listed.looked = false;
      listed.looked_into = false;
    }
    return listed;
  }

  // With the mutex held.
  void note(const Listed& listed, int pid) {
    note_holders(listed.sockets, pid, listed.shared);
    if (!listed.looked) some_hidden_ = true;
    if (listed.shared) release(*listed.shared);  // the lister's use ends
  }

  // The threads of `pid` whose descriptor tables are not the process's own,
  // and not one another's, each read as a folder of that process.
  std::vector<Listed> list_threads(int pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::vector<int> threads;
    int error;
    {
      const OpenFolder folder{*this, open_folder(task.c_str())};
      error = folder.fd < 0 ? errno : 0;
      if (folder.fd >= 0) {
        error = list_folder(folder.fd, [&](std::string_view name) {
          int thread;
          if (parse_whole(name, thread) && thread != pid) threads.push_back(thread);
          return true;
        });
      }
    }
    std::vector<Listed> tables(1);
    if (error && !gone(error)) tables[0].looked = false;
    std::vector<int> own_tables;
    for (const int thread : threads) {
      const auto same_table = [&](int other) {
        return syscall(SYS_kcmp, other, thread, KCMP_FILES, 0, 0) == 0;
      };
      // Where kcmp is refused or missing, read the folder anyway.
      if (same_table(pid) || std::any_of(own_tables.begin(), own_tables.end(), same_table)) {
        continue;
      }
      own_tables.push_back(thread);
    }
    for (const int thread : own_tables) {
      tables.push_back(list_descriptors(pid, task + "/" + std::to_string(thread) + "/fd"));
    }
    return tables;
  }

  // Opens a folder within the walk's budget of them, waiting for a place
  // while the walk holds its whole budget open. An open refused for want of
  // descriptors, while the walk holds some, lowers the budget to those and
  // waits for one of them to close.
  int open_folder(const char* path) {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ++place_waiters_;
        place_freed_.wait(lock, [&] { return folders_open_ < folder_budget_ || failed_; });
        --place_waiters_;
        if (failed_) {
          errno = ECANCELED;
          return -1;
        }
        ++folders_open_;
      }
      const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) return fd;
      const int error = errno;
      const std::lock_guard guard(mutex_);
      --folders_open_;
      if ((error != EMFILE && error != ENFILE) || folders_open_ == 0) {
        errno = error;
        return -1;
      }
      folder_budget_ = folders_open_;
    }
  }

  // Closes a folder the walk opened; `locked`: with the mutex held.
  void close_folder(int fd, bool locked) {
    close(fd);
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!locked) lock.lock();
    --folders_open_;
    if (place_waiters_ > 0) place_freed_.notify_one();
  }

  // With the mutex held.
  // While the table is still being read, any socket seen may be wanted
  // later, so each is noted with its lowest holder. A thread's own table
  // names a holder only for a socket no process's table holds.
  void note_holders(const std::vector<std::uint64_t>& sockets, int pid, Folder* folder) {
    const int highest = highest_holder();
    for (const std::uint64_t inode : sockets) {
      SocketBook::Socket* found = complete_ ? sockets_.find(inode) : &sockets_.note(inode);
      if (!found || (complete_ && !found->wanted)) continue;
      SocketBook::Socket& socket = *found;
      if (socket.holder != 0 && (socket.holder <= pid || (threads_pass_ && !socket.by_thread))) {
        continue;
      }
      if (socket.wanted) {
        ++holders_[pid];
        if (socket.holder == 0) {
          --unowned_;
        } else if (--holders_[socket.holder] == 0) {
          holders_.erase(socket.holder);
        }
        if (folder && !folder->holds) {
          folder->holds = true;
          ++holding_folders_;
        }
      }
      socket.holder = pid;
      socket.by_thread = threads_pass_;
    }
    // PIDs held back behind the highest holder may go on.
    if (highest_holder() > highest && holding_folders_ > 0) changed_.notify_all();
  }

  // Ends the walk after a failure; any thread, the mutex not held.
  void fail() noexcept {
    {
      const std::lock_guard guard(mutex_);
      fail_locked();
    }
  }
  void fail_locked() noexcept {
    if (!failed_) {
      failed_ = true;
      some_hidden_ = true;
      // Below the lowest PID not yet read to the end, holders are settled.
      int lowest = walking_ && next_pid_ < pids_.size() ? pids_[next_pid_] : INT_MAX;
      if (!walking_) lowest = 0;
      if (!folders_.empty()) lowest = std::min(lowest, folders_.front().pid);
      for (const int pid : listing_) lowest = std::min(lowest, pid);
      settled_below_ = lowest;
    }
    changed_.notify_all();
    place_freed_.notify_all();
  }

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
  std::vector<int> listing_;   // PIDs being listed, one per walker at most
  std::list<Folder> folders_;  // ascending PID
  int holding_folders_ = 0;    // those of folders_ that hold
  int folder_budget_ = 1;      // how many folders the walk may hold open
  int folders_open_ = 0;
  int place_waiters_ = 0;
  std::condition_variable place_freed_;
  bool some_hidden_ = false;
  bool complete_ = false;
  bool failed_ = false;
  int settled_below_ = 0;  // after a failure: holders up to it are sure
  SocketBook sockets_;     // wanted, or seen while the table was still being read
  std::map<int, size_t> holders_;  // the wanted sockets' holders, and how many each holds
  size_t unowned_ = 0;             // wanted sockets without a holder
  size_t wanted_ = 0;
  int last_cutoff_ = INT_MAX;
};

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
  for (std::uint64_t inode : inodes) {
    if (inode == 0) {
      column.emplace_back("0");
      continue;
    }
    const int holder = walk_->owner_of(inode);
    column.emplace_back(holder ? std::to_string(holder) : walk_->some_hidden() ? "-" : "0");
  }
  return column;
}

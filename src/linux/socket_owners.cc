#include "socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "side_by_side.h"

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

std::string read_small_file(const char* path) {
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) != 0 && text.size() < (1 << 20);) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return text;
}

// The value of "Name:" in /proc/self/status, or empty.
std::string_view status_field(std::string_view status, std::string_view name) {
  for (size_t at = 0; at < status.size();) {
    const size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      const std::string_view value = line.substr(name.size() + 1);
      return value.substr(std::min(value.find_first_not_of(" \t"), value.size()));
    }
    at = end + 1;
  }
  return {};
}

bool in_group(gid_t group) {
  if (getegid() == group) return true;
  gid_t groups[256];
  const int count = getgroups(256, groups);
  return std::find(groups, groups + std::max(count, 0), group) != groups + std::max(count, 0);
}

// Whether /proc, mounted with hidepid=invisible or =ptraceable, leaves out
// processes we may not look into.
bool proc_hides_processes(std::string_view status) {
  const std::string mounts = read_small_file("/proc/self/mountinfo");
  std::string_view options;  // of the last mount on /proc, the one on top
  for (size_t at = 0; at < mounts.size();) {
    const size_t end = std::min(mounts.find('\n', at), mounts.size());
    const std::string_view line = std::string_view(mounts).substr(at, end - at);
    at = end + 1;
    // "id parent dev root mountpoint options ... - type source superoptions"
    size_t field = 0;
    for (int skipped = 0; skipped < 4 && field != std::string_view::npos; ++skipped) {
      field = line.find(' ', field);
      if (field != std::string_view::npos) ++field;
    }
    if (field == std::string_view::npos || line.substr(field, 6) != "/proc ") continue;
    const size_t separator = line.find(" - ");
    if (separator == std::string_view::npos) continue;
    const std::string_view after = line.substr(separator + 3);
    const size_t last_blank = after.rfind(' ');
    options = last_blank == std::string_view::npos ? std::string_view{}
                                                   : after.substr(last_blank + 1);
  }
  bool hiding = false;
  std::optional<gid_t> seeing_group;
  for (size_t at = 0; at <= options.size();) {
    const size_t end = std::min(options.find(',', at), options.size());
    const std::string_view option = options.substr(at, end - at);
    at = end + 1;
    if (option == "hidepid=2" || option == "hidepid=invisible" || option == "hidepid=4" ||
        option == "hidepid=ptraceable") {
      hiding = true;
    }
    gid_t group;
    if (option.substr(0, 4) == "gid=" && parse_whole(option.substr(4), group)) seeing_group = group;
  }
  if (!hiding) return false;
  if (seeing_group && in_group(*seeing_group)) return false;
  // CAP_SYS_PTRACE in the machine's user namespace sees every process.
  constexpr unsigned kCapSysPtrace = 19;
  unsigned long long effective = 0;
  const std::string_view caps = status_field(status, "CapEff");
  const bool may_trace = std::from_chars(caps.data(), caps.data() + caps.size(), effective, 16)
                                 .ec == std::errc{} &&
                         (effective >> kCapSysPtrace & 1);
  struct stat user_namespace;
  constexpr ino_t kInitialUserNamespace = 0xEFFFFFFD;
  const bool machine_users = stat("/proc/self/ns/user", &user_namespace) == 0 &&
                             user_namespace.st_ino == kInitialUserNamespace;
  return !(may_trace && machine_users);
}

// Whether /proc lists every process on the machine: it is a proc file
// system, of the machine's PID namespace, and hides none of them.
bool proc_lists_every_process() {
  struct statfs proc;
  if (statfs("/proc", &proc) != 0 || proc.f_type != PROC_SUPER_MAGIC) return false;
  constexpr ino_t kInitialPidNamespace = 0xEFFFFFFC;
  struct stat pid_namespace;
  if (stat("/proc/self/ns/pid", &pid_namespace) == 0 &&
      pid_namespace.st_ino != kInitialPidNamespace) {
    return false;
  }
  const std::string status = read_small_file("/proc/self/status");
  // One ID for each namespace level /proc shows: more than one, and the
  // levels above ours are out of sight.
  const std::string_view ids = status_field(status, "NSpid");
  if (ids.find_first_of(" \t") != std::string_view::npos) return false;
  return !proc_hides_processes(status);
}

unsigned usable_cpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return static_cast<unsigned>(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many walkers the descriptor limit leaves room for, beside the
// descriptors open now and those the four tables may still open.
unsigned walkers_the_descriptor_limit_allows() {
  rlimit limit;
  constexpr rlim_t kPlenty = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kPlenty) return UINT_MAX;
  long open_now = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
    open_now += fcntl(static_cast<int>(fd), F_GETFD) != -1;
  }
  constexpr long kForTables = 4, kInPassing = 2, kPerWalker = 2;
  const long spare = static_cast<long>(limit.rlim_cur) - open_now - kForTables - kInPassing;
  return static_cast<unsigned>(std::max(1L, spare / kPerWalker));
}

// Sockets by inode, each with the lowest holder seen and whether its line
// matched: open slots rather than a node per socket, since a walk may note
// every socket on the machine before the table is complete.
class SocketBook {
 public:
  struct Socket {
    std::uint64_t inode = 0;  // 0: a free slot
    int holder = 0;           // the lowest PID seen to hold it; 0: none yet
    bool wanted = false;
  };

  const Socket* find(std::uint64_t inode) const {
    if (slots_.empty()) return nullptr;
    for (size_t slot = slot_of(inode);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot].inode == inode) return &slots_[slot];
      if (slots_[slot].inode == 0) return nullptr;
    }
  }
  Socket* find(std::uint64_t inode) {
    return const_cast<Socket*>(std::as_const(*this).find(inode));
  }

  // The socket of this inode (not 0), noted first if it is new.
  Socket& note(std::uint64_t inode) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    size_t slot = slot_of(inode);
    for (; slots_[slot].inode != 0; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot].inode == inode) return slots_[slot];
    }
    ++used_;
    slots_[slot].inode = inode;
    return slots_[slot];
  }

 private:
  // Fibonacci hashing: the top bits of the product pick the slot.
  size_t slot_of(std::uint64_t inode) const {
    return static_cast<size_t>((inode * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void grow() {
    const std::vector<Socket> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Socket{});
    shift_ = 64 - std::countr_zero(slots_.size());
    used_ = 0;
    for (const Socket& socket : old) {
      if (socket.inode != 0) note(socket.inode) = socket;
    }
  }

  std::vector<Socket> slots_;  // a power of two of them, at most 3/4 used
  size_t used_ = 0;
  int shift_ = 64;
};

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
// once it is complete.
//
// A socket still without a holder after that is looked for in the threads'
// own descriptor tables, where they can differ from their process's: a
// thread that unshared its table, or a main thread that has exited.
class SocketOwners::Walk {
 public:
  ~Walk() {
    complete();
    finish();
  }

  // Matched sockets, none of inode 0; the first starts the walk.
  void want(std::span<const std::uint64_t> inodes) {
    start();
    const std::lock_guard guard(mutex_);
    if (complete_) return;
    const int before = cutoff();
    for (const std::uint64_t inode : inodes) {
      SocketBook::Socket& socket = sockets_.note(inode);
      if (socket.wanted) continue;
      socket.wanted = true;
      if (socket.holder == 0) {
        ++unowned_;
      } else {
        ++holders_[socket.holder];
      }
    }
    // Walkers held back may go on.
    if (cutoff() > before) changed_.notify_all();
  }

  void start() {
    std::call_once(started_, [this] {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        run_here_ = true;
      }
    });
  }

  // No socket is wanted after this.
  void complete() {
    {
      const std::lock_guard guard(mutex_);
      if (complete_) return;
      complete_ = true;
      ++releases_;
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

  // 0 when no holder was found.
  int owner_of(std::uint64_t inode) const {
    const SocketBook::Socket* socket = sockets_.find(inode);
    return socket && socket->wanted ? socket->holder : 0;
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
  };
  static constexpr size_t kChunk = 128;
  // Measured on a 9,900-descriptor folder: two readers take half the time
  // of one, four no less than three, eight more than four.
  static constexpr int kReadersPerFolder = 3;
  // More only read processes past the holders before the table is complete.
  static constexpr unsigned kMostWalkers = 8;

  void run() {
    const bool every_process = proc_lists_every_process();
    std::optional<std::vector<int>> pids = process_ids_ascending();
    {
      const std::lock_guard guard(mutex_);
      if (!every_process || !pids) some_hidden_ = true;
      if (pids) pids_ = std::move(*pids);
    }
    const unsigned walkers = std::max(
        1u, std::min({usable_cpus(), kMostWalkers, walkers_the_descriptor_limit_allows()}));
    run_side_by_side(walkers, [this](size_t) { walk(); });
  }

  std::optional<std::vector<int>> process_ids_ascending() {
    const int proc = open_folder("/proc");
    if (proc < 0) return std::nullopt;
    std::vector<int> pids;
    const int error = list_folder(proc, [&](std::string_view name) {
      int pid;
      if (parse_whole(name, pid)) pids.push_back(pid);
      return true;
    });
    close_folder(proc, false);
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

  void walk() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (Folder* folder = lowest_with_work()) {
        const size_t first = folder->next;
        folder->next = std::min(folder->fds.size(), first + kChunk);
        const std::vector<int> chunk(folder->fds.begin() + static_cast<long>(first),
                                     folder->fds.begin() + static_cast<long>(folder->next));
        ++folder->users;
        lock.unlock();
        std::vector<std::uint64_t> sockets;
        const bool read = read_links(folder->fd, chunk, sockets);
        lock.lock();
        note_holders(sockets, folder->pid);
        if (!read) {
          some_hidden_ = true;
          folder->next = folder->fds.size();
        }
        release(*folder);
      } else if (next_pid_ < pids_.size() && may_matter(pids_[next_pid_])) {
        const int pid = pids_[next_pid_++];
        ++listers_;
        lock.unlock();
        std::vector<Listed> tables;
        if (threads_pass_) {
          tables = list_threads(pid);
        } else {
          tables.push_back(list_descriptors(pid, "/proc/" + std::to_string(pid) + "/fd"));
        }
        lock.lock();
        for (const Listed& table : tables) note(table, pid);
        --listers_;
        if (listers_ == 0 && folders_.empty()) changed_.notify_all();  // the walk may end
      } else if (listers_ > 0 || !folders_.empty() || !complete_) {
        // Work in progress may add more; the table may bring more sockets.
        changed_.wait(lock);
      } else if (!threads_pass_ && unowned_ > 0) {
        threads_pass_ = true;
        next_pid_ = 0;
        changed_.notify_all();
      } else {
        changed_.notify_all();
        return;
      }
    }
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
      if (may_matter(folder->pid) && folder->next < folder->fds.size() &&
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
    const auto next = folders_.erase(folder);
    // Waking every walker for each folder done would cost more than the
    // folder: only the end may matter to them.
    if (folders_.empty() && listers_ == 0) changed_.notify_all();
    return next;
  }

  // What reading one descriptor folder gave, to be noted with the mutex held.
  struct Listed {
    std::vector<std::uint64_t> sockets;
    bool looked = true;        // false: some of it could not be read
    Folder* shared = nullptr;  // too big for one walker: handed out in chunks
  };

  // Lists a descriptor folder. A small one is read here at once; a big one
  // is handed out in chunks as its numbers come, so that other walkers can
  // read them meanwhile.
  Listed list_descriptors(int pid, const std::string& path) {
    Listed listed;
    const int fd = open_folder(path.c_str());
    int error = fd < 0 ? errno : 0;
    bool empty = true;
    if (fd >= 0) {
      std::vector<int> batch;
      const auto hand_out = [&] {
        const std::lock_guard guard(mutex_);
        if (!listed.shared) {
          listed.shared = &folders_.emplace_back();
          listed.shared->pid = pid;
          listed.shared->fd = fd;
          listed.shared->users = 1;
        }
        listed.shared->fds.insert(listed.shared->fds.end(), batch.begin(), batch.end());
        batch.clear();
        changed_.notify_one();  // one chunk more
        return !given_up(pid);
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
        close_folder(fd, false);
      }
    }
    // An empty table may be a process we may not look into: ask for
    // something that needs the same rights.
    if (!error && empty) {
      char link[PATH_MAX];
      const std::string cwd = path.substr(0, path.size() - 2) + "cwd";
      if (readlink(cwd.c_str(), link, sizeof link) < 0) error = errno;
    }
    if (error && !gone(error)) listed.looked = false;
    return listed;
  }

  // With the mutex held.
  void note(const Listed& listed, int pid) {
    note_holders(listed.sockets, pid);
    if (!listed.looked) some_hidden_ = true;
    if (listed.shared) release(*listed.shared);  // the lister's use ends
  }

  // Closes a folder the walk opened, and wakes whoever waits for a
  // descriptor; `locked`: with the mutex held.
  void close_folder(int fd, bool locked) {
    close(fd);
    --open_;
    if (waiting_for_descriptors_.load() == 0) return;
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!locked) lock.lock();
    ++releases_;
    changed_.notify_all();
  }

  // The threads of `pid` whose descriptor tables are not the process's own,
  // and not one another's, each read as a folder of that process.
  std::vector<Listed> list_threads(int pid) {
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::vector<int> threads;
    const int fd = open_folder(task.c_str());
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
      error = list_folder(fd, [&](std::string_view name) {
        int thread;
        if (parse_whole(name, thread) && thread != pid) threads.push_back(thread);
        return true;
      });
      close_folder(fd, false);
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

  // Opens a folder; out of descriptors, waits until the walk closes one or
  // the table's own are closed, and tries again.
  int open_folder(const char* path) {
    for (;;) {
      const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) ++open_;
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
      const int error = errno;
      std::unique_lock lock(mutex_);
      // Counted as waiting before looking, so no close goes unheard.
      ++waiting_for_descriptors_;
      const unsigned long seen = releases_;
      if (open_.load() == 0 && complete_) {
        --waiting_for_descriptors_;
        errno = error;
        return -1;
      }
      changed_.wait(lock, [&] { return releases_ != seen; });
      --waiting_for_descriptors_;
    }
  }

  // Adds the inodes of the socket links among `fds` to `sockets`; false when
  // the process refuses its links. A readlink, not a stat: a stat follows
  // the link into the file's own file system (NFS, FUSE), which may hang.
  static bool read_links(int folder, const std::vector<int>& fds,
                         std::vector<std::uint64_t>& sockets) {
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

  // With the mutex held.
  // While the table is still being read, any socket seen may be wanted
  // later, so each is noted with its lowest holder.
  void note_holders(const std::vector<std::uint64_t>& sockets, int pid) {
    for (const std::uint64_t inode : sockets) {
      SocketBook::Socket* found = complete_ ? sockets_.find(inode) : &sockets_.note(inode);
      if (!found || (complete_ && !found->wanted)) continue;
      SocketBook::Socket& socket = *found;
      if (socket.holder != 0 && socket.holder <= pid) continue;
      if (socket.wanted) {
        if (socket.holder == 0) {
          --unowned_;
        } else if (--holders_[socket.holder] == 0) {
          holders_.erase(socket.holder);
        }
        ++holders_[pid];
      }
      socket.holder = pid;
    }
  }

  std::once_flag started_;
  std::thread thread_;
  bool run_here_ = false;  // no thread could be started: the walk runs in finish()

  std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  std::vector<int> pids_;  // ascending
  size_t next_pid_ = 0;
  bool threads_pass_ = false;
  int listers_ = 0;
  std::list<Folder> folders_;  // ascending PID
  unsigned long releases_ = 0;  // descriptors the walk or the tables gave back
  std::atomic<int> open_{0};  // folders the walk holds open
  std::atomic<int> waiting_for_descriptors_{0};
  bool some_hidden_ = false;
  bool complete_ = false;
  SocketBook sockets_;  // wanted, or seen while the table was still being read
  std::map<int, size_t> holders_;  // the wanted sockets' holders, and how many each holds
  size_t unowned_ = 0;             // wanted sockets without a holder
};

SocketOwners::SocketOwners() : walk_(std::make_unique<Walk>()) {}
SocketOwners::~SocketOwners() = default;

void SocketOwners::want(std::span<const std::uint64_t> inodes) {
  std::vector<std::uint64_t> held;
  held.reserve(inodes.size());
  for (const std::uint64_t inode : inodes) {
    if (inode != 0) held.push_back(inode);
  }
  if (!held.empty()) walk_->want(held);
}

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

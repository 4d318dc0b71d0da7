// How the walk reads /proc: the process list, each descriptor folder, and
// the threads' own tables.
#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <string_view>
#include <utility>

#include "owner_walk.h"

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

// The descriptor numbers a table of `count` most likely holds: a process
// is given its lowest free number, so 0 to count-1. The first chunk of
// them samples the whole range, so that a table holding many wanted
// sockets shows itself as a holder's at once, before the walk spends
// anything on the tables above it.
std::vector<int> likely_descriptors(int count, int chunk) {
  std::vector<int> numbers;
  numbers.reserve(static_cast<size_t>(count));
  const auto sampled = [&](int k) {
    return static_cast<int>(static_cast<long long>(k) * count / chunk);
  };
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

}  // namespace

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

std::optional<std::vector<int>> SocketOwners::Walk::process_ids_ascending() {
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

SocketOwners::Walk::Listed SocketOwners::Walk::list_descriptors(int pid, const std::string& path) {
  Listed listed;
  OpenFolder folder{*this, open_folder(path.c_str())};
  int error = folder.fd < 0 ? errno : 0;
  bool empty = true;
  // Its size, where the kernel tells it (from Linux 6.2 on), shows a folder
  // to share before it is listed, so that no PID above it is read meanwhile.
  struct stat status;
  const off_t size = folder.fd >= 0 && fstat(folder.fd, &status) == 0 ? status.st_size : 0;
  const bool big = size > static_cast<off_t>(kChunk) && size <= INT_MAX;
  // Nor is a big one listed: the numbers it most likely has are read at
  // once, and only those past them are listed. A listing costs a quarter
  // of what reading costs, and all of it where the folder turns out not to
  // matter.
  std::vector<int> likely;
  if (big) likely = likely_descriptors(static_cast<int>(size), static_cast<int>(kChunk));
  int listed_from = 0;  // the first number listed, once the likely ones are handed out
  const auto share = [&] {
    listed.shared = &add_folder(pid);
    listed.shared->fd = std::exchange(folder.fd, -1);
    listed.shared->users = 1;
    ++unshown_folders_;
  };
  bool read_now;
  {
    const std::lock_guard guard(mutex_);
    sized(pid);
    if (big && !failed_) {
      share();
      listed_from = static_cast<int>(likely.size());
      listed.shared->fds = std::move(likely);
      listed.shared->sample_unread = true;
      changed_.notify_all();
    }
    read_now = may_read(pid);
    // Read at once, but long enough to hold back small folders above it.
    if (read_now && !big && size >= static_cast<off_t>(kLongRead) && !threads_pass_) {
      reading_.push_back(pid);
    }
  }
  if (const int fd = listed.shared ? listed.shared->fd : folder.fd; fd >= 0) {
    std::vector<int> batch;
    const auto hand_out = [&] {
      std::unique_lock lock(mutex_);
      if (!listed.shared) share();
      Folder& shared = *listed.shared;
      shared.fds.insert(shared.fds.end(), batch.begin(), batch.end());
      batch.clear();
      changed_.notify_one();  // one chunk more
      // Where every walker may read this folder, listing far ahead of them
      // gains nothing: the lister reads the oldest chunk itself while two
      // wait, so that links are read while their entries are still in the
      // cache (7% less CPU than listing 36,000 links first, measured). Not
      // so past the numbers read unlisted: those wait from the start.
      while (list_close_behind_ && listed_from == 0 &&
             shared.fds.size() - shared.next > 2 * kChunk && !failed_ &&
             (shared.holds ? may_matter(pid) : may_read(pid))) {
        if (!read_next_chunk(lock, shared)) return false;
      }
      return !given_up(pid) && !failed_;
    };
    if (listed_from > 0) {
      empty = false;
      // The listing's offset is a descriptor number plus two; where it
      // cannot be set, the listing starts over and skips what was read.
      lseek(fd, static_cast<off_t>(listed_from) + 2, SEEK_SET);
    }
    error = list_folder(fd, [&](std::string_view name) {
      int number;
      if (!parse_whole(name, number) || number < listed_from) return true;  // ".", ".."
      empty = false;
      batch.push_back(number);
      return batch.size() < kChunk || hand_out();
    });
    if (listed.shared) {
      hand_out();
    } else if (!read_now && !batch.empty()) {
      // A lower PID's folder was still being sized, and may be a big one
      // to read first, or is being read. Most often it has been sized while
      // this one was listed; if not, this one is held back as a folder of
      // its own, its place given up meanwhile, and read once nothing before
      // it makes it needless.
      const std::lock_guard guard(mutex_);
      read_now = may_read(pid);
      if (read_now && batch.size() >= kLongRead && !threads_pass_) reading_.push_back(pid);
      if (!read_now && !given_up(pid) && !failed_) {
        Folder& held = add_folder(pid);
        held.fds = std::move(batch);
        held.listing = false;
        held.path = path;
      }
    }
    if (!listed.shared && read_now) listed.looked = read_links(fd, batch, listed.sockets);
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

SocketOwners::Walk::Folder& SocketOwners::Walk::add_folder(int pid) {
  // In PID order, which listers of several PIDs may reach in turn.
  const auto after = std::find_if(folders_.begin(), folders_.end(),
                                  [&](const Folder& f) { return f.pid > pid; });
  Folder& folder = *folders_.emplace(after);
  folder.pid = pid;
  return folder;
}

bool SocketOwners::Walk::read_next_chunk(std::unique_lock<std::mutex>& lock, Folder& folder) {
  const size_t first = folder.next;
  const size_t end = std::min(folder.fds.size(), first + kChunk);
  const std::vector<int> chunk(folder.fds.begin() + static_cast<long>(first),
                               folder.fds.begin() + static_cast<long>(end));
  folder.next = end;
  // One held back closed has one chunk: no other walker uses it.
  const int fd = folder.fd;
  const std::string reopen = fd < 0 ? folder.path : std::string();
  lock.unlock();
  std::vector<std::uint64_t> sockets;
  const bool read = fd >= 0 ? read_links(fd, chunk, sockets) : read_held(reopen, chunk, sockets);
  lock.lock();
  note_holders(sockets, folder.pid, &folder);
  if (first == 0 && folder.sample_unread) clear_unshown(folder, &Folder::sample_unread);
  if (!read) {
    some_hidden_ = true;
    folder.next = folder.fds.size();
  }
  return read;
}

bool SocketOwners::Walk::read_held(const std::string& path, const std::vector<int>& fds,
                                   std::vector<std::uint64_t>& sockets) {
  const OpenFolder folder{*this, open_folder(path.c_str())};
  if (folder.fd < 0) return gone(errno);
  return read_links(folder.fd, fds, sockets);
}

std::vector<SocketOwners::Walk::Listed> SocketOwners::Walk::list_threads(int pid,
                                                                        bool refused_before) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  // Another user's threads refuse us as its table did. Our own process may
  // still show them: once its main thread has exited, the kernel refuses
  // the process's table to all but root, not its living threads' tables.
  // The task folder has two links more than the process has threads, so a
  // zombie, whose one thread is gone, has none left to look at.
  struct stat folder;
  if (refused_before && (stat(task.c_str(), &folder) != 0 || folder.st_uid != geteuid() ||
                         folder.st_nlink <= 3)) {
    std::vector<Listed> refused(1);
    refused[0].looked = false;
    return refused;
  }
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
    // Where one thread refuses us as the process did, so do the others:
    // they share its owner. (A user namespace shows processes of users it
    // does not map as nobody's, so a nobody cannot tell them from its own.)
    if (refused_before && !tables.back().looked_into) break;
  }
  return tables;
}

int SocketOwners::Walk::open_folder(const char* path) {
  for (;;) {
    unsigned long closed_before;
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
      closed_before = folders_closed_;
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int error = errno;
    std::unique_lock lock(mutex_);
    --folders_open_;
    if (error != EMFILE && error != ENFILE) {
      errno = error;
      return -1;
    }
    // A folder closed since the open was tried may have freed the
    // descriptor it lacked: try again.
    if (folders_closed_ != closed_before) continue;
    if (folders_open_ > 0) {
      folder_budget_ = folders_open_;  // wait for one of them to close
      continue;
    }
    if (!complete_) {
      // The tables' own descriptors are closed before the table is complete.
      ++place_waiters_;
      place_freed_.wait(lock, [&] { return complete_ || folders_closed_ != closed_before || failed_; });
      --place_waiters_;
      continue;
    }
    errno = error;  // nothing of the walk's or the tables' left to wait for
    return -1;
  }
}

void SocketOwners::Walk::close_folder(int fd, bool locked) {
  close(fd);
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!locked) lock.lock();
  --folders_open_;
  ++folders_closed_;
  // Every waiter: some wait for a place, some for any close at all.
  if (place_waiters_ > 0) place_freed_.notify_all();
}

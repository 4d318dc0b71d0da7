#include "descriptor_tables.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <string_view>

#include "posix/open_fd.h"
#include "proc_view.h"

namespace {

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

}  // namespace

// Reads the descriptor table at `path` (/proc/PID/fd, or a thread's).
// Where the kernel tells a folder's size (Linux 6.2 on), that many are
// open, most likely 0 to size-1 (a process gets its lowest free number):
// those are read unlisted, up to what `share(size)` keeps for this reader,
// and only the numbers past them are listed, from the listing's offset for
// them, a number plus two; where that cannot be set, the listing starts
// over, passing over what was read.
Look read_table(const char* path, std::span<const std::uint64_t> wanted, std::vector<size_t>& found,
                const std::function<int(int)>& share, const std::atomic<int>* needed_below,
                int pid) {
  const OpenFd folder = open_folder(path);
  if (folder.get() < 0) return look_after(errno);
  LinkReader read{folder.get(), wanted, found, needed_below, pid};
  struct stat status;
  const bool sized = fstat(folder.get(), &status) == 0 && status.st_size < INT_MAX - 2;
  const int likely = sized ? static_cast<int>(status.st_size) : 0;
  // A big table is shared: a sample across it first, so that `share` can
  // tell at once whether it holds wanted sockets.
  for (int k = 0; likely >= kBigTable && k < kSample; ++k) {
    if (!read(static_cast<int>(1LL * k * likely / kSample))) return read.look;
  }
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
    if (read_table(path, wanted, found, keep_all, nullptr, 0) == Look::refused)
      look = Look::refused;
  }
  return look;
}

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

#include "proc_view.h"

// What every errno value of every call the walk makes (open, getdents64,
// readlinkat, kcmp) means, decided here alone:
//  - ENOENT, ESRCH: the process, thread or descriptor (or a likely number)
//    went: it holds nothing;
//  - EACCES, EPERM (the kernel, seccomp or an LSM refusing us), EMFILE,
//    ENFILE, ENOMEM (a want of descriptors or memory): not looked at;
//  - any other, from readlinkat: a fault of that file's path (ENAMETOOLONG
//    past PATH_MAX); a socket's link is short, so it is no wanted socket;
//  - any other, from the rest (kcmp's ENOSYS): not looked at.
Look meaning_of(Call call, int error) {
  constexpr int kRefusals[] = {EACCES, EPERM, EMFILE, ENFILE, ENOMEM};
  if (error == 0 || error == ENOENT || error == ESRCH) return error ? Look::gone : Look::read;
  const bool refusal = std::ranges::count(kRefusals, error) > 0;
  return call != Call::read_link || refusal ? Look::refused : Look::unwanted;
}

namespace {

// Links read past this in one process's threads' tables settle nothing:
// where kcmp cannot tell that threads share a table, 1,000 threads sharing
// 1,000 descriptors would take seconds (BENCHMARKS.md).
constexpr long kThreadLinks = 1 << 14;

// The inode of a descriptor link "socket:[12345]", or 0 for anything else.
std::uint64_t socket_inode_of(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() < prefix.size() + 2 || !link.starts_with(prefix) || link.back() != ']') return 0;
  const char* end = link.data() + link.size() - 1;
  std::uint64_t inode = 0;
  const auto [stop, error] = std::from_chars(link.data() + prefix.size(), end, inode);
  return error == std::errc{} && stop == end ? inode : 0;
}

// Whether kcmp shows `thread` to share its process's table, or gone: then it
// holds nothing of its own. Where kcmp does not tell (refused, missing): no.
bool shares_own(int pid, int thread) {
  const long order = syscall(SYS_kcmp, pid, thread, KCMP_FILES, 0, 0);
  return order == 0 || (order < 0 && meaning_of(Call::compare_tables, errno) == Look::gone);
}

}  // namespace

Table open_table(const char* path) {
  Table table;
  table.folder = OpenFd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (table.folder.get() < 0) table.look = meaning_of(Call::open_folder, errno);
  // Any failure of fstat, or a size out of range: not told, all is listed.
  struct stat status;
  if (table.look == Look::read && fstat(table.folder.get(), &status) == 0 &&
      status.st_size < INT_MAX - 2)
    table.size = static_cast<int>(status.st_size);
  return table;
}

Look read_table(const Table& table, const Reading& reading, std::span<const std::uint64_t> wanted,
                std::vector<std::uint64_t>& found) {
  if (table.look != Look::read) return table.look;
  const int folder = table.folder.get();
  Look look = Look::read;
  long count = 0;
  // Notes a wanted socket at `fd`; false once refused or no longer needed.
  // A readlink: a stat follows the link into its file system (NFS, FUSE).
  const auto read = [&](int fd) {
    if (reading.budget && --*reading.budget < 0) look = Look::refused;
    const std::atomic<int>* below = reading.needed_below;
    if (look != Look::read || (below && ++count % kPart == 0 && reading.pid > *below)) return false;
    char name[12];
    *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
    char link[64];
    const ssize_t length = readlinkat(folder, name, link, sizeof link);
    if (length < 0 && meaning_of(Call::read_link, errno) == Look::refused) look = Look::refused;
    if (length < 0) return look == Look::read;  // else gone, or no wanted socket: go on
    const std::uint64_t inode = socket_inode_of({link, static_cast<size_t>(length)});
    if (inode != 0 && (wanted.empty() || std::ranges::binary_search(wanted, inode)))
      found.push_back(inode);
    return true;
  };
  for (int fd = reading.from; fd < reading.to && read(fd);) ++fd;
  const int from = reading.list_from;
  if (look != Look::read || from < 0) return look;
  // The listing's offset for a number is the number plus two; where it
  // cannot be set (any errno), the numbers below are passed over.
  if (from > 0) lseek(folder, static_cast<off_t>(from) + 2, SEEK_SET);
  const int error = list_numbers(folder, [&](int fd) { return fd < from || read(fd); });
  return look == Look::read ? meaning_of(Call::list_folder, error) : look;
}

// A thread's table differs from its process's own where it unshared it, or
// where the main thread exited (the own then reads empty, or is refused on
// kernels that give a process without memory to root): those kcmp does not
// show to share a read own are read. A refused own stands, opening nothing,
// unless the process is ours and another thread's table stands in its place
// (threads share one memory).
Look read_thread_tables(int pid, Look own, std::span<const std::uint64_t> wanted,
                        std::vector<std::uint64_t>& found) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat process;
  if (own == Look::refused && (stat(path, &process) != 0 || process.st_uid != geteuid()))
    return Look::refused;
  std::snprintf(path, sizeof path, "/proc/%d/task", pid);
  std::vector<int> threads;
  {  // closed before the threads' tables are opened: one descriptor at a time
    const Table task = open_table(path);
    if (task.look != Look::read) return task.look;
    const int error = list_numbers(task.folder.get(), [&](int thread) {
      threads.push_back(thread);
      return true;
    });
    if (error) return meaning_of(Call::list_folder, error);
  }
  bool any_read = false;
  long budget = kThreadLinks;
  for (const int thread : threads) {  // the main thread's table is the own
    if (thread == pid || (own == Look::read && shares_own(pid, thread))) continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/fd", pid, thread);
    const Table table = open_table(path);
    const Reading whole{0, table.size, table.size, nullptr, 0, &budget};
    const Look look = read_table(table, whole, wanted, found);
    if (look == Look::refused) return look;
    any_read = any_read || look == Look::read;
  }
  return own == Look::refused && !any_read ? Look::refused : Look::read;
}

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
#include <iterator>
#include <string_view>

#include "proc_view.h"

// What every errno value of every call the walk makes (open, getdents64,
// readlinkat, kcmp) means, decided here alone:
//  - ENOENT, ESRCH: the process, thread or descriptor went (or a likely
//    number is not open): it holds nothing;
//  - EACCES, EPERM (the kernel refusing us, or seccomp, or an LSM), EMFILE,
//    ENFILE, ENOMEM (a want of descriptors or memory): not looked at;
//  - any other, from readlinkat: a fault of that file's path (ENAMETOOLONG
//    past PATH_MAX); a socket's link is short, so it is no wanted socket;
//  - any other, from the rest (kcmp's ENOSYS): not looked at, as nothing
//    proves the table empty.
Look meaning_of(Call call, int error) {
  constexpr int kRefusals[] = {EACCES, EPERM, EMFILE, ENFILE, ENOMEM};
  if (error == 0 || error == ENOENT || error == ESRCH) return error ? Look::gone : Look::read;
  const bool refusal = std::ranges::find(kRefusals, error) != std::end(kRefusals);
  return call != Call::read_link || refusal ? Look::refused : Look::unwanted;
}

namespace {

// Links read past this, in one process's threads' tables that kcmp could
// not tell from those read already, settle nothing: 1,000 threads sharing
// 1,000 descriptors would take seconds (BENCHMARKS.md).
constexpr long kUnprovenLinks = 1 << 14;

// The inode of a descriptor link "socket:[12345]", or 0 for anything else.
std::uint64_t socket_inode_of(std::string_view link) {
  constexpr std::string_view prefix = "socket:[";
  if (link.size() < prefix.size() + 2 || !link.starts_with(prefix) || link.back() != ']') return 0;
  const char* end = link.data() + link.size() - 1;
  std::uint64_t inode = 0;
  const auto [stop, error] = std::from_chars(link.data() + prefix.size(), end, inode);
  return error == std::errc{} && stop == end ? inode : 0;
}

// Notes the wanted sockets among a table's links. A readlink, not a stat,
// which follows the link into its file system (NFS, FUSE) and may hang.
struct LinkReader {
  int folder;
  std::span<const std::uint64_t> wanted;
  std::vector<size_t>& found;
  const Reading& reading;
  Look look = Look::read;
  long count = 0;

  bool operator()(int fd) {  // false once refused, or no longer needed
    if (reading.budget && --*reading.budget < 0) look = Look::refused;
    const std::atomic<int>* below = reading.needed_below;
    if (look != Look::read || (below && ++count % kPart == 0 && reading.pid > *below)) return false;
    char name[12];
    *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
    char link[64];
    const ssize_t length = readlinkat(folder, name, link, sizeof link);
    if (length < 0) {
      if (meaning_of(Call::read_link, errno) == Look::refused) look = Look::refused;
      return look == Look::read;
    }
    const std::uint64_t inode = socket_inode_of({link, static_cast<size_t>(length)});
    const auto at = std::lower_bound(wanted.begin(), wanted.end(), inode);
    if (inode != 0 && at != wanted.end() && *at == inode) found.push_back(at - wanted.begin());
    return true;
  }
};

// Whether threads `a` and `b` share one table: 1, 0, or -1 where kcmp did
// not tell (refused, missing), which takes them to differ.
int share(int a, int b) {
  const long order = syscall(SYS_kcmp, a, b, KCMP_FILES, 0, 0);
  if (order >= 0) return order == 0;
  return meaning_of(Call::compare_tables, errno) == Look::gone ? 0 : -1;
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
                std::vector<size_t>& found) {
  if (table.look != Look::read) return table.look;
  LinkReader read{table.folder.get(), wanted, found, reading};
  for (int fd = reading.from; fd < reading.to && read(fd); ++fd) {
  }
  const int from = reading.list_from;
  if (read.look != Look::read || from < 0) return read.look;
  // The listing's offset for a number is the number plus two; where it
  // cannot be set (any errno), the numbers below are passed over.
  if (from > 0) lseek(read.folder, static_cast<off_t>(from) + 2, SEEK_SET);
  const int error = list_numbers(read.folder, [&](int fd) { return fd < from || read(fd); });
  return read.look == Look::read ? meaning_of(Call::list_folder, error) : read.look;
}

// A thread's table differs from its process's own where it unshared it, or
// where the main thread exited (the own then reads empty, or is refused on
// kernels that give a process without memory to root). Those kcmp does not
// show to be the own one read, or the last one read, are read. Where the
// own was refused, that stands, opening nothing, unless kcmp shows we may
// look into the process or, where it does not tell, it is our user's; and
// the main thread's, refused again, is an exited one's where another is
// read (threads share one memory), which then stands in its place.
Look read_thread_tables(int pid, Look own, std::span<const std::uint64_t> wanted,
                        std::vector<size_t>& found) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat process;
  if (own == Look::refused && share(pid, pid) != 1 &&
      (stat(path, &process) != 0 || process.st_uid != geteuid()))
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
  const bool own_read = own == Look::read;
  bool any_read = false, main_refused = false;
  long budget = kUnprovenLinks;
  int last_read = 0;
  for (const int thread : threads) {
    const int with_own = !own_read ? 0 : thread == pid ? 1 : share(pid, thread);
    const int with_last = last_read != 0 ? share(last_read, thread) : 0;
    if (with_own == 1 || with_last == 1) continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/fd", pid, thread);
    const Table table = open_table(path);
    const bool untold = with_own < 0 || with_last < 0;
    const Reading whole{0, table.size, table.size, nullptr, 0, untold ? &budget : nullptr};
    const Look look = read_table(table, whole, wanted, found);
    main_refused = main_refused || (look == Look::refused && thread == pid);
    if (look == Look::refused && thread != pid) return look;
    any_read = any_read || look == Look::read;
    if (look == Look::read) last_read = thread;
  }
  return main_refused && !any_read ? Look::refused : Look::read;
}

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

// Every errno value of every call the walk makes (open, getdents64,
// readlinkat, kcmp, on the processes', threads' and task folders) means
// one of these, decided here alone:
//  - ENOENT, ESRCH: the process, thread or descriptor went (or a likely
//    number is not open): it holds nothing;
//  - EACCES, EPERM: the kernel, or a policy in front of it (seccomp, an
//    LSM), refuses us; for kcmp also ENOSYS, a kernel without it: either
//    way it did not tell;
//  - EMFILE, ENFILE, ENOMEM: a want of descriptors or memory, so nothing
//    was looked at;
//  - any other, from readlinkat: a fault of that one file's path
//    (ENAMETOOLONG past PATH_MAX, say); a socket's link "socket:[N]" is
//    short, so it is no wanted socket and the table goes on;
//  - any other, from the rest: not looked at, as nothing proves the table
//    empty.
Look meaning_of(Call call, int error) {
  switch (error) {
    case 0:
      return Look::read;
    case ENOENT:
    case ESRCH:
      return Look::gone;
    case EACCES:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return Look::refused;
    default:
      return call == Call::read_link ? Look::unwanted : Look::refused;
  }
}

Look worse(Look a, Look b) { return a == Look::refused || b == Look::refused ? Look::refused : a; }

namespace {

// Links read past this, in one process's threads' tables that kcmp could
// not tell from tables already read, settle nothing: the process is not
// looked at. Without it, 1,000 threads sharing 1,000 descriptors take
// seconds; with it, tens of milliseconds (BENCHMARKS.md).
constexpr long kUnprovenLinks = 1 << 16;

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
  const std::atomic<int>* needed_below = nullptr;
  int pid = 0;
  long limit = LONG_MAX;  // links, past which the table settles nothing
  Look look = Look::read;
  long count = 0;

  bool operator()(int fd) {  // false once refused, or no longer needed
    if (++count > limit) {
      look = Look::refused;
      return false;
    }
    if (needed_below && count % kPart == 0 && pid > needed_below->load(std::memory_order_relaxed)) {
      return false;
    }
    char name[12];
    *std::to_chars(name, name + sizeof name - 1, fd).ptr = '\0';
    char link[64];
    const ssize_t length = readlinkat(folder, name, link, sizeof link);
    if (length < 0) {
      look = meaning_of(Call::read_link, errno) == Look::refused ? Look::refused : Look::read;
      return look == Look::read;
    }
    const std::uint64_t inode = socket_inode_of({link, static_cast<size_t>(length)});
    const auto at = std::lower_bound(wanted.begin(), wanted.end(), inode);
    if (inode != 0 && at != wanted.end() && *at == inode) found.push_back(at - wanted.begin());
    return true;
  }
};

// Lists from `from` on, where the listing's offset for a number is the
// number plus two; where that cannot be set, from the start, passing over
// the numbers below.
Look list_from(LinkReader& read, int from) {
  if (from > 0 && lseek(read.folder, static_cast<off_t>(from) + 2, SEEK_SET) < 0) {
    lseek(read.folder, 0, SEEK_SET);  // any failure: the listing is still at its start
  }
  const int error = list_numbers(read.folder, [&](int fd) { return fd < from || read(fd); });
  return read.look == Look::read ? meaning_of(Call::list_folder, error) : read.look;
}

// A whole thread's table, counting its links against `budget` where kcmp
// could not tell it from tables read already.
Look read_whole(const char* path, std::span<const std::uint64_t> wanted, std::vector<size_t>& found,
                long* budget) {
  Table table = open_table(path);
  if (table.look != Look::read) return table.look;
  LinkReader read{table.folder.get(), wanted, found};
  if (budget) read.limit = *budget;
  for (int fd = 0; fd < table.size && read(fd); ++fd) {
  }
  const Look look = read.look == Look::read ? list_from(read, table.size) : read.look;
  if (budget) *budget -= read.count;
  return look;
}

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
  if (table.folder.get() < 0) {
    table.look = meaning_of(Call::open_folder, errno);
    return table;
  }
  // Any failure, or a size out of range: not told, so all is listed.
  struct stat status;
  if (fstat(table.folder.get(), &status) == 0 && status.st_size < INT_MAX - 2)
    table.size = static_cast<int>(status.st_size);
  return table;
}

Look read_links(int folder, int from, int to, std::span<const std::uint64_t> wanted,
                std::vector<size_t>& found) {
  LinkReader read{folder, wanted, found};
  for (int fd = from; fd < to && read(fd); ++fd) {
  }
  return read.look;
}

Look list_links(int folder, int from, std::span<const std::uint64_t> wanted,
                std::vector<size_t>& found, const std::atomic<int>* needed_below, int pid) {
  LinkReader read{folder, wanted, found, needed_below, pid};
  return list_from(read, from);
}

// A thread's table differs from its process's own where it unshared it, or
// where the main thread exited (its own then reads empty, or is refused:
// a process without memory is root's to look at). Those tables that kcmp
// does not show to be the own one read, or the last one read, are read.
// Where the own one was refused:
//  - it stands, opening nothing, unless kcmp shows we may look into the
//    process or, where kcmp does not tell, the process is our user's;
//  - the main thread's table, refused again, is an exited one's where
//    another thread's is read (a process's threads share one memory), and
//    that read stands in its place; else the refusal stands.
Look read_thread_tables(int pid, Look own, std::span<const std::uint64_t> wanted,
                        std::vector<size_t>& found) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat process;
  if (own == Look::refused && share(pid, pid) != 1 &&
      (stat(path, &process) != 0 || process.st_uid != geteuid())) {
    return Look::refused;
  }
  std::snprintf(path, sizeof path, "/proc/%d/task", pid);
  std::vector<int> threads;
  {  // closed before the threads' tables are opened: one descriptor at a time
    Table task = open_table(path);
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
    if (own_read && thread == pid) continue;  // the own table, read already
    const int with_own = own_read ? share(pid, thread) : 0;
    const int with_last = last_read != 0 ? share(last_read, thread) : 0;
    if (with_own == 1 || with_last == 1) continue;
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/fd", pid, thread);
    const bool untold = with_own < 0 || with_last < 0;
    const Look look = read_whole(path, wanted, found, untold ? &budget : nullptr);
    if (look == Look::refused && !own_read && thread == pid) {
      main_refused = true;
    } else if (look == Look::refused) {
      return look;
    } else if (look == Look::read) {
      any_read = true;
      last_read = thread;
    }
  }
  return main_refused && !any_read ? Look::refused : Look::read;
}

/*
 * Finds the lowest PID seen holding each given socket inode by reading the descriptor links under
 * /proc. The nonzero inodes become a sorted list without duplicates, and a parallel vector takes
 * their owners as the scan meets them. The answer is then built from the caller's own list, so its
 * order, duplicates and zeros are kept.
 */
#include "socket_owners-linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

std::vector<int> process_ids_ascending() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (!proc) return pids;
  while (const dirent* entry = readdir(proc)) {
    int pid;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    const auto [stop, error] = std::from_chars(entry->d_name, end, pid);
    // The whole name must be a number: "123" is taken, "self" does not parse, and "12ab" stops
    // short of the end.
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

}  // namespace

std::vector<std::string> find_socket_owners(std::span<const std::uint64_t> inodes) {
  std::vector<std::uint64_t> wanted;
  for (std::uint64_t inode : inodes) {
    if (inode != 0) wanted.push_back(inode);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<int> owner(wanted.size(), 0);  // 0: not found yet

  size_t unowned = wanted.size();
  // Set when a process's descriptors could not be listed. An inode without an owner then shows "-"
  // instead of "0", since that process may hold it.
  bool some_hidden = false;
  // Lowest PID first, so the first holder found is the one shown; no
  // process is looked at when no socket needs an owner.
  const std::vector<int> pids = unowned ? process_ids_ascending() : std::vector<int>{};
  for (const int pid : pids) {
    const std::string fd_path = "/proc/" + std::to_string(pid) + "/fd";
    const int fd_dir = open(fd_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_dir < 0) {
      // A process that exited in the meantime holds nothing.
      if (errno != ENOENT) some_hidden = true;
      continue;
    }
    // On success the stream owns fd_dir and closedir() closes it; only after a failure is it still
    // ours to close.
    DIR* descriptors = fdopendir(fd_dir);
    if (!descriptors) {
      close(fd_dir);
      some_hidden = true;
      continue;
    }
    while (const dirent* entry = readdir(descriptors)) {
      if (entry->d_name[0] == '.') continue;
      char link[64];
      // readlinkat() writes no terminating null, so the returned length alone bounds the text.
      const ssize_t length = readlinkat(fd_dir, entry->d_name, link, sizeof link);
      if (length <= 0) continue;
      const std::uint64_t inode = socket_inode_of({link, static_cast<size_t>(length)});
      if (inode == 0) continue;
      const auto found = std::lower_bound(wanted.begin(), wanted.end(), inode);
      if (found == wanted.end() || *found != inode) continue;
      int& holder = owner[static_cast<size_t>(found - wanted.begin())];
      // Several descriptors can refer to one socket. Counting only the first keeps unowned equal
      // to the number of zeros left in owner.
      if (holder == 0) {
        holder = pid;
        --unowned;
      }
    }
    closedir(descriptors);
    if (unowned == 0) break;
  }

  std::vector<std::string> column;
  column.reserve(inodes.size());
  for (std::uint64_t inode : inodes) {
    if (inode == 0) {
      column.emplace_back("0");
      continue;
    }
    // Every nonzero inode was put in wanted, so this lookup cannot miss.
    const auto found = std::lower_bound(wanted.begin(), wanted.end(), inode);
    const int holder = owner[static_cast<size_t>(found - wanted.begin())];
    column.emplace_back(holder ? std::to_string(holder) : some_hidden ? "-" : "0");
  }
  return column;
}

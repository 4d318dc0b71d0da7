// The floor for a busy port's owners: the bare serial dump of the four
// tables, then every descriptor link of every process up to the holder's
// PID, in ascending PID order, read one after another. The least work the
// lowest-PID rule allows, done without threads or overlap.
//
//   walk_floor PID
//
// Prints the sockets dumped and the links read.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sock_diag_count.h"

namespace {

std::vector<int> process_ids_ascending() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (!proc) bench::fail("/proc");
  while (const dirent* entry = readdir(proc)) {
    char* end;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end == '\0' && pid > 0) pids.push_back(static_cast<int>(pid));
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

// Reads every link in /proc/PID/fd; how many were read.
unsigned long read_every_link(int pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(path.c_str());
  if (!folder) return 0;  // gone, or not ours to read
  unsigned long read = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    char link[64];
    read += readlinkat(dirfd(folder), entry->d_name, link, sizeof link) >= 0;
  }
  closedir(folder);
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: walk_floor PID\n");
    return 2;
  }
  const int holder = std::atoi(argv[1]);
  unsigned long sockets = 0;
  for (const bench::Table& table : bench::kTables) sockets += bench::count_sockets(table);
  unsigned long links = 0;
  for (const int pid : process_ids_ascending()) {
    if (pid > holder) break;
    links += read_every_link(pid);
  }
  std::printf("%lu %lu\n", sockets, links);
}

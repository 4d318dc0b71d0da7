#include "process_access.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// False when the folder or one of its links is refused; a process that has
// gone counts as looked into.
bool may_look_into(const std::string& folder) {
  DIR* listing = opendir(folder.c_str());
  if (!listing) return errno == ENOENT || errno == ESRCH;
  bool allowed = true;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char link[256];
    if (readlinkat(dirfd(listing), entry->d_name, link, sizeof link) < 0 && errno != ENOENT) {
      allowed = false;
    }
    break;  // one link tells
  }
  closedir(listing);
  return allowed;
}

}  // namespace

bool may_look_into_every_process() {
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool allowed = true;
  while (const dirent* entry = readdir(proc)) {
    char* end;
    std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || end == entry->d_name) continue;
    allowed = allowed && may_look_into("/proc/" + std::string(entry->d_name) + "/fd");
  }
  closedir(proc);
  return allowed;
}

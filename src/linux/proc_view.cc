#include "proc_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "posix/open_fd.h"

namespace {

std::string read_small_file(const char* path) {
  std::string text;
  // Closed however this ends: an append may throw.
  const OpenFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return text;
  char chunk[4096];
  for (ssize_t got; (got = read(fd.get(), chunk, sizeof chunk)) != 0 && text.size() < (1 << 20);) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
  }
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
  // However many there are: the kernel allows far more than any fixed array.
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// The options of the last mount on /proc, the one on top.
std::string proc_mount_options() {
  const std::string mounts = read_small_file("/proc/self/mountinfo");
  std::string_view options;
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
    options =
        last_blank == std::string_view::npos ? std::string_view{} : after.substr(last_blank + 1);
  }
  return std::string(options);
}

// Whether /proc, mounted with hidepid=invisible or =ptraceable, leaves out
// processes we may not look into.
//
// Read from the mount's options, not probed: a probe needs a process known
// to be hidden from us, and none is. PID 1 is no such one: its own user sees
// it under hidepid while every other user's processes are left out, and an
// empty listing of /proc cannot tell hiding from a machine of one process.
bool proc_hides_processes(std::string_view status) {
  const std::string options = proc_mount_options();
  bool hiding = false;
  std::optional<gid_t> seeing_group;
  for (size_t at = 0; at <= options.size();) {
    const size_t end = std::min(options.find(',', at), options.size());
    const std::string_view option = std::string_view(options).substr(at, end - at);
    at = end + 1;
    if (option == "hidepid=2" || option == "hidepid=invisible" || option == "hidepid=4" ||
        option == "hidepid=ptraceable") {
      hiding = true;
    }
    gid_t group;
    if (option.substr(0, 4) == "gid=") {
      const char* const last = option.data() + option.size();
      const auto [stop, error] = std::from_chars(option.data() + 4, last, group);
      if (error == std::errc{} && stop == last && option.size() > 4) seeing_group = group;
    }
  }
  if (!hiding) return false;
  if (seeing_group && in_group(*seeing_group)) return false;
  // CAP_SYS_PTRACE in the machine's user namespace sees every process.
  constexpr unsigned kCapSysPtrace = 19;
  unsigned long long effective = 0;
  const std::string_view caps = status_field(status, "CapEff");
  const bool may_trace =
      std::from_chars(caps.data(), caps.data() + caps.size(), effective, 16).ec == std::errc{} &&
      (effective >> kCapSysPtrace & 1);
  struct stat user_namespace;
  constexpr ino_t kInitialUserNamespace = 0xEFFFFFFD;
  const bool machine_users = stat("/proc/self/ns/user", &user_namespace) == 0 &&
                             user_namespace.st_ino == kInitialUserNamespace;
  return !(may_trace && machine_users);
}

}  // namespace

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

int list_numbers(int folder, const std::function<bool(int)>& visit) {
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
      const char* end = entry->d_name + std::strlen(entry->d_name);
      int number;
      const auto [stop, error] = std::from_chars(entry->d_name, end, number);
      if (error == std::errc{} && stop == end && stop != entry->d_name && !visit(number)) return 0;
    }
  }
}

long free_descriptors() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  const OpenFd own(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (own.get() < 0) return errno == EMFILE || errno == ENFILE ? 0 : 1;
  long open_now = -1;  // the listing's own
  if (list_numbers(own.get(), [&](int) { return ++open_now, true; }) != 0) return 1;
  return static_cast<long>(std::min<rlim_t>(limit.rlim_cur, LONG_MAX)) - open_now;
}

bool list_processes(std::vector<int>& pids) {
  const OpenFd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (proc.get() < 0) return false;
  const int error = list_numbers(proc.get(), [&](int pid) {
    pids.push_back(pid);
    return true;
  });
  std::sort(pids.begin(), pids.end());
  return error == 0;
}

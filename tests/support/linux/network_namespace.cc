#include "network_namespace.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix/open_fd.h"
#include "table_listing.h"

namespace {

std::string failed(const std::string& what, int error = errno) {
  return what + ": " + std::strerror(error);
}

std::optional<std::string> write_file(const char* path, const std::string& text) {
  const OpenFd fd(open(path, O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0 ||
      write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return failed(std::string("writing ") + path);
  }
  return std::nullopt;
}

// A fresh namespace has loopback down.
std::optional<std::string> bring_loopback_up() {
  const OpenFd control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return failed("socket for loopback's flags");
  ifreq loopback{};
  std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(control.get(), SIOCGIFFLAGS, &loopback) != 0) return failed("SIOCGIFFLAGS lo");
  loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
  if (ioctl(control.get(), SIOCSIFFLAGS, &loopback) != 0) return failed("SIOCSIFFLAGS lo up");
  return std::nullopt;
}

// A process holding capabilities that its programs lack may not be looked
// into by them (its /proc/PID/fd), so it gives up the ones a user namespace
// gave it, once loopback is up.
std::optional<std::string> drop_every_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) != 0) return failed("capset");
  return std::nullopt;
}

// What `unshare -U -n --map-user=$(id -u) --map-group=$(id -g)` does; each
// call one level deeper, as capabilities once dropped do not come back.
std::optional<std::string> enter_user_and_network_namespace() {
  const std::string user = std::to_string(geteuid()), group = std::to_string(getegid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    return failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
  if (auto why = write_file("/proc/self/setgroups", "deny")) return why;
  if (auto why = write_file("/proc/self/uid_map", user + " " + user + " 1\n")) return why;
  if (auto why = write_file("/proc/self/gid_map", group + " " + group + " 1\n")) return why;
  if (auto why = bring_loopback_up()) return why;
  return drop_every_capability();
}

// Whether no table of this namespace has a line: nothing a test did in it
// is left, not even a connection in TIME_WAIT.
bool connection_table_is_empty() {
  bool empty = true;
  for (const SocketTable& table : kSocketTables) {
    if (list_table(table, [&](const SocketRecord&) { empty = false; })) return false;
  }
  return empty;
}

// Set once this process is in a network namespace that it made in a user
// namespace of its own.
bool in_a_user_namespace_of_our_own = false;

}  // namespace

std::optional<std::string> why_no_network_of_our_own() {
  if (unshare(CLONE_NEWNET) == 0) return bring_loopback_up();
  const std::string refused = failed("unshare(CLONE_NEWNET)");
  // User namespaces nest 32 deep at most; one left as fresh as a new one
  // serves the next test of the same process as well.
  if (in_a_user_namespace_of_our_own && connection_table_is_empty()) return std::nullopt;
  if (auto why = enter_user_and_network_namespace()) return refused + "; " + *why;
  in_a_user_namespace_of_our_own = true;
  return std::nullopt;
}

bool enter_network_of_our_own() { return !why_no_network_of_our_own(); }

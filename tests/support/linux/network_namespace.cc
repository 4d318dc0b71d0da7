#include "network_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "open_fd.h"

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

// Once in a user namespace of our own, this process keeps its capabilities
// there until it execs, so later namespaces need no new one.
bool in_user_namespace_of_our_own = false;

// What `unshare -U -n --map-user=$(id -u) --map-group=$(id -g)` does.
std::optional<std::string> enter_user_and_network_namespace() {
  const std::string user = std::to_string(geteuid()), group = std::to_string(getegid());
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
  in_user_namespace_of_our_own = true;
  if (auto why = write_file("/proc/self/setgroups", "deny")) return why;
  if (auto why = write_file("/proc/self/uid_map", user + " " + user + " 1\n")) return why;
  return write_file("/proc/self/gid_map", group + " " + group + " 1\n");
}

}  // namespace

std::optional<std::string> why_no_network_of_our_own() {
  if (unshare(CLONE_NEWNET) != 0) {
    const std::string refused = failed("unshare(CLONE_NEWNET)");
    if (in_user_namespace_of_our_own) return refused;
    if (auto why = enter_user_and_network_namespace()) return refused + "; " + *why;
  }
  return bring_loopback_up();
}

bool enter_network_of_our_own() { return !why_no_network_of_our_own(); }

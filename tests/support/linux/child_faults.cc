#include "child_faults.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

std::string failed(const std::string& step, int error = errno) {
  return step + ": " + std::strerror(error);
}

// So that nothing mounted from here on shows outside this mount namespace.
// In a chroot, / is no mount of its own; there /proc, where the mounts go,
// is made private instead.
std::optional<std::string> keep_mounts_private() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return std::nullopt;
  if (errno == EINVAL && mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
    return std::nullopt;
  }
  return failed("making / private, or /proc");
}

// An empty file system over this process's /proc/net, in a mount namespace
// of its own, so nothing outside it changes.
std::optional<std::string> hide_proc_net() {
  const std::string net = "/proc/" + std::to_string(getpid()) + "/net";
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  if (auto why = keep_mounts_private()) return why;
  if (mount("none", net.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
    return failed("mount tmpfs over " + net);
  }
  return std::nullopt;
}

std::optional<std::string> mount_namespace_of_our_own() {
  if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
  if (auto why = keep_mounts_private()) return why;
  return std::nullopt;
}

// A /proc/net of `entries` alone, in a mount namespace of its own. Made on
// a tmpfs elsewhere, where the real tables can still be bound in from
// their folder, then moved over it. That folder is this process's own,
// /proc/PID/net, as hide_proc_net() covers: /proc/net is self/net, and
// the PID stays the program's across exec.
std::optional<std::string> proc_net_holding(const std::vector<ProcNetEntry>& entries) {
  const std::string net = "/proc/" + std::to_string(getpid()) + "/net";
  if (auto why = mount_namespace_of_our_own()) return why;
  char made[] = "/tmp/portcheck-net-XXXXXX";
  if (!mkdtemp(made)) return failed("mkdtemp");
  std::optional<std::string> why;
  if (mount("none", made, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
    why = failed("mount tmpfs on " + std::string(made));
  }
  for (const ProcNetEntry& entry : entries) {
    if (why) break;
    const std::string path = std::string(made) + "/" + entry.name;
    const std::string real = net + "/" + entry.name;
    switch (entry.kind) {
      case ProcNetEntry::real_table: {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
        if (fd < 0 || close(fd) != 0 ||
            mount(real.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          why = failed("binding " + real + " in");
        }
        break;
      }
      case ProcNetEntry::folder:
        if (mkdir(path.c_str(), 0555) != 0) why = failed("mkdir " + path);
        break;
      case ProcNetEntry::link_loop:
        if (symlink(entry.name.c_str(), path.c_str()) != 0) why = failed("symlink " + path);
        break;
    }
  }
  if (!why && mount(made, net.c_str(), nullptr, MS_MOVE, nullptr) != 0) {
    why = failed("moving " + std::string(made) + " over " + net);
  }
  // Empty once moved; else its mount goes first, with all bound in it.
  if (why) umount2(made, MNT_DETACH);
  rmdir(made);
  return why;
}

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  close(fd);
  errno = error;
  return written;
}

// What `unshare -U -r` does: a user namespace whose root is us.
std::optional<std::string> user_namespace_of_our_own() {
  const std::string uid = "0 " + std::to_string(geteuid()) + " 1\n";
  const std::string gid = "0 " + std::to_string(getegid()) + " 1\n";
  if (unshare(CLONE_NEWUSER) != 0) return failed("unshare(CLONE_NEWUSER)");
  if (!write_file("/proc/self/setgroups", "deny")) return failed("writing /proc/self/setgroups");
  if (!write_file("/proc/self/uid_map", uid)) return failed("writing /proc/self/uid_map");
  if (!write_file("/proc/self/gid_map", gid)) return failed("writing /proc/self/gid_map");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> mount_proc_of_our_own() {
  if (auto why = keep_mounts_private()) return why;
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return failed("mount a fresh /proc");
  }
  return std::nullopt;
}

namespace {

// A PID namespace whose first process goes on to exec, with a /proc of its
// own; this process stays outside, waits for it and ends as it ended.
std::optional<std::string> pid_namespace_of_our_own() {
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
    return failed("unshare(CLONE_NEWPID | CLONE_NEWNS)");
  const pid_t first = fork();
  if (first < 0) return failed("fork into the PID namespace");
  if (first == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    return mount_proc_of_our_own();
  }
  // Killed past the time limit, this process takes the namespace with it.
  // It holds no pipe end, or the program would never see its input end.
  close_range(0, ~0U, 0);
  int status;
  while (waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// An empty file system over /proc. A sanitized build's runtime reads its
// options, maps and threads from /proc/self, so there it keeps this
// process's own folder, which will be the program's, and nothing else.
std::optional<std::string> cover_proc() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  char cover[] = "/tmp/portcheck-proc-XXXXXX";
  if (!mkdtemp(cover)) return failed("mkdtemp");
  const std::string pid = std::to_string(getpid());
  const std::string own = std::string(cover) + "/" + pid;
  const std::string self = std::string(cover) + "/self";
  const bool made =
      mount("none", cover, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") == 0 &&
      mkdir(own.c_str(), 0555) == 0 && symlink(pid.c_str(), self.c_str()) == 0 &&
      mount(("/proc/" + pid).c_str(), own.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
      mount(cover, "/proc", nullptr, MS_MOVE, nullptr) == 0;
  const int error = errno;
  rmdir(cover);
  if (!made) return failed("covering /proc but for our own folder", error);
#else
  if (mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
    return failed("mount tmpfs over /proc");
  }
#endif
  return std::nullopt;
}

}  // namespace

bool refuse_netlink_sockets() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

bool refuse_system_call(long number, int error) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(number), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

std::optional<std::string> make_faults_in_this_process(const ChildOptions& options) {
  if (options.hide_proc_net) {
    if (auto why = hide_proc_net()) return why;
  }
  if (options.proc_net_holding) {
    if (auto why = proc_net_holding(*options.proc_net_holding)) return why;
  }
  if (options.own_pid_namespace) {
    if (auto why = pid_namespace_of_our_own()) return why;
  }
  if (options.proc_mount_options || options.cover_proc) {
    if (auto why = mount_namespace_of_our_own()) return why;
  }
  if (options.proc_mount_options && mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                                          options.proc_mount_options->c_str()) != 0) {
    return failed("mount /proc with " + *options.proc_mount_options);
  }
  if (options.cover_proc) {
    if (auto why = cover_proc()) return why;
  }
  if (options.drop_capability && prctl(PR_CAPBSET_DROP, *options.drop_capability, 0, 0, 0) != 0) {
    return failed("dropping capability " + std::to_string(*options.drop_capability));
  }
  if (options.open_files_limit) {
    const rlimit limit{*options.open_files_limit, *options.open_files_limit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return failed("setrlimit(RLIMIT_NOFILE)");
  }
  if (options.address_space_limit) {
    const rlimit limit{*options.address_space_limit, *options.address_space_limit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return failed("setrlimit(RLIMIT_AS)");
  }
  if (options.free_descriptors) {
    // Those the exec would close go first, then every free number is
    // taken, and the highest given back.
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = 3; fd < static_cast<int>(limit.rlim_cur); ++fd) {
      if (fcntl(fd, F_GETFD) > 0) close(fd);  // FD_CLOEXEC set
    }
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE || taken.size() < static_cast<size_t>(*options.free_descriptors)) {
      return failed("filling the descriptor table");
    }
    for (int left = *options.free_descriptors; left > 0; --left) {
      close(taken.back());
      taken.pop_back();
    }
  }
  if (options.own_user_namespace) {
    if (auto why = user_namespace_of_our_own()) return why;
  }
  if (options.run_as) {
    const uid_t id = *options.run_as;
    if (setgroups(options.run_in_groups.size(), options.run_in_groups.data()) != 0 ||
        setgid(id) != 0 || setuid(id) != 0) {
      return failed("becoming user " + std::to_string(id));
    }
  }
  if (options.refuse_netlink && !refuse_netlink_sockets())
    return failed("seccomp filter for netlink");
  return std::nullopt;
}

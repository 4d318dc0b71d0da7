#include "odd_holders.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

constexpr uid_t kNobody = 65534;

// A file whose path is over PATH_MAX: 17 folders of 250 letters, on a
// tmpfs detached once the file is open, so nothing is left on disk.
int open_long_path_file() {
  char base[] = "/tmp/portcheck-long-XXXXXX";
  if (!mkdtemp(base)) return -1;
  int file = -1;
  if (mount("none", base, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0) {
    const std::string name(250, 'x');
    int folder = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; depth < 17 && folder >= 0; ++depth) {
      const int deeper = mkdirat(folder, name.c_str(), 0700) == 0
                             ? openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
      close(folder);
      folder = deeper;
    }
    if (folder >= 0) file = openat(folder, "file", O_RDWR | O_CREAT, 0600);
    if (folder >= 0) close(folder);
    umount2(base, MNT_DETACH);
  }
  rmdir(base);
  return file;
}

bool say_ready(int ready) {
  const pid_t self = getpid();
  return write(ready, &self, sizeof self) == static_cast<ssize_t>(sizeof self);
}

void* wait_forever(void*) {
  for (;;) pause();
}

// Whether process `pid`'s main thread has exited: its state is Z.
bool main_thread_exited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end != std::string::npos && line.compare(end, 3, ") Z") == 0;
}

// The child's side: lays itself out as `shape` asks, holding `socket`,
// writes each holder's PID to `ready`, and waits to be killed.
[[noreturn]] void hold(HolderShape shape, int socket, int ready) {
  const auto become = [](uid_t real, uid_t effective) {
    return setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
           setresuid(real, effective, effective) == 0;
  };
  bool made = true;
  switch (shape) {
    case HolderShape::plain:
      made = become_user_for_good(kNobody, kNobody);
      break;
    case HolderShape::root_alone:
      break;
    case HolderShape::files_sibling:
      made = syscall(SYS_clone, CLONE_FILES | SIGCHLD, nullptr, nullptr, nullptr, nullptr) >= 0;
      break;  // both go on from here, sharing one table
    case HolderShape::zombie_with_child:
      if (fork() == 0) break;  // the child holds it; this process exits unreaped
      _exit(0);
    case HolderShape::undumpable:
      made = become_user_for_good(kNobody, kNobody) && prctl(PR_SET_DUMPABLE, 0) == 0;
      break;
    case HolderShape::setuid_like:
      made = become(kNobody, 0);
      break;
    case HolderShape::exited_main: {
      pthread_t thread;
      made = become_user_for_good(kNobody, kNobody) &&
             pthread_create(&thread, nullptr, wait_forever, nullptr) == 0;
      if (made && say_ready(ready)) syscall(SYS_exit, 0);  // main alone exits
      break;
    }
    case HolderShape::long_path:
    case HolderShape::long_path_with_child: {
      // Out of the way first: any of them may be on 3 to 5 now.
      const int file = fcntl(open_long_path_file(), F_DUPFD, 100);
      socket = fcntl(socket, F_DUPFD, 100);
      ready = fcntl(ready, F_DUPFD, 100);
      made = file >= 0 && dup2(file, 3) == 3 && dup2(socket, 4) == 4 && dup2(ready, 5) == 5;
      ready = 5;
      syscall(SYS_close_range, 6, ~0U, 0);
      if (made && shape == HolderShape::long_path_with_child && fork() == 0) break;
      break;
    }
  }
  // The pipe stays open: a sibling sharing the table may not have written.
  if (!made || !say_ready(ready)) _exit(1);
  for (;;) pause();
}

}  // namespace

void start_odd_holders(HolderShape shape, int socket, OddHolders& holders) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    holders.failure = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  Child& first = holders.children[0];
  first.pid = fork();
  if (first.pid == 0) {
    close(ready[0]);
    hold(shape, socket, ready[1]);
  }
  close(ready[1]);
  const bool two =
      shape == HolderShape::files_sibling || shape == HolderShape::long_path_with_child;
  pid_t said[2] = {0, 0};
  const ssize_t expected = (two ? 2 : 1) * static_cast<ssize_t>(sizeof(pid_t));
  ssize_t got = 0;
  for (ssize_t more = 1; first.pid > 0 && got < expected && more > 0; got += more) {
    more = read(ready[0], reinterpret_cast<char*>(said) + got, static_cast<size_t>(expected - got));
    if (more < 0) break;
  }
  const bool made = got == expected;
  close(ready[0]);
  if (!made) {
    holders.failure = "the holders could not be laid out";
    return;
  }
  holders.lowest = std::min(first.pid, said[0]);
  if (two) holders.children[1].pid = said[0] == first.pid ? said[1] : said[0];
  if (shape == HolderShape::zombie_with_child) {
    siginfo_t exited;
    waitid(P_PID, first.pid, &exited, WEXITED | WNOWAIT);  // a zombie, not reaped
    holders.children[1].pid = holders.lowest = said[0];
  }
  for (int tries = 0; shape == HolderShape::exited_main && tries < 500; ++tries) {
    if (main_thread_exited(first.pid)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (shape == HolderShape::exited_main) holders.failure = "the main thread did not exit";
}

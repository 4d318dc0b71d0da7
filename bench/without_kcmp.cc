// The owner walk's worst case without kcmp: one process of many threads
// sharing many descriptors, beside a listener that no table holds, so that
// every thread's table is a candidate. Two modes:
//
//   without_kcmp hold THREADS DESCRIPTORS PORT
//     holds them until killed; prints "ready" once they are in place;
//   without_kcmp run ERRNO PROGRAM ARGS...
//     runs PROGRAM with every kcmp failing with ERRNO (1: EPERM, as the
//     container engines' default seccomp profile answers; 38: ENOSYS, a
//     kernel without CONFIG_KCMP; 0: kcmp as it is).
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

#include "descriptor_in_flight.h"

namespace {

int hold(int threads, int descriptors, int port) {
  // The listener goes in flight over a pair nobody reads, then is closed.
  int pair[2];
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0 ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    std::perror("listener");
    return 1;
  }
  if (!send_descriptor(pair[0], listener)) return 1;
  close(listener);
  for (int i = 0; i < descriptors; ++i) {
    if (open("/dev/null", O_RDONLY) < 0) return 1;
  }
  for (int i = 1; i < threads; ++i) std::thread([] { pause(); }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) pause();
}

int run(int error, char** argv) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kcmp, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (error != 0 && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                     prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)) {
    std::perror("seccomp");
    return 1;
  }
  execv(argv[0], argv);
  std::perror(argv[0]);
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "hold")
    return hold(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc >= 4 && std::string(argv[1]) == "run") return run(std::atoi(argv[2]), argv + 3);
  std::fprintf(stderr,
               "usage: without_kcmp hold THREADS DESCRIPTORS PORT\n"
               "       without_kcmp run ERRNO PROGRAM ARGS...\n");
  return 2;
}

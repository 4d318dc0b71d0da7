#include "exiting_holders.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

ExitingHolders::ExitingHolders(int starters, bool fill_table) {
  for (int i = 0; i < starters; ++i) {
    const pid_t starter = fork();
    if (starter == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Each socket on an address of its own in 127.0.0.0/8, 2^21 of them
      // per starter: two sockets that come and go on one port would
      // otherwise show the same line, which a listing may rightly show
      // twice.
      constexpr std::uint32_t kAddressesEach = 1u << 21;
      std::uint32_t next_address = 1;
      for (;;) {
        constexpr std::uint32_t kSockets = 50;
        const pid_t holder = fork();
        if (holder == 0) {
          for (std::uint32_t s = 0; s < kSockets; ++s) {
            sockaddr_in loopback{};
            loopback.sin_family = AF_INET;
            const std::uint32_t host = static_cast<std::uint32_t>(i) * kAddressesEach +
                                       (next_address + s) % kAddressesEach;
            loopback.sin_addr.s_addr = htonl(0x7F000000u | host);
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (fill_table) bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
          }
          _exit(0);
        }
        next_address += kSockets;
        if (holder > 0) waitpid(holder, nullptr, 0);
      }
    }
    if (starter > 0) starters_.push_back(starter);
  }
}

ExitingHolders::~ExitingHolders() {
  for (const pid_t starter : starters_) kill(starter, SIGKILL);
  for (const pid_t starter : starters_) waitpid(starter, nullptr, 0);
}

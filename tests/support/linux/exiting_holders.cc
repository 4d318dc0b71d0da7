#include "exiting_holders.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

ExitingHolders::ExitingHolders(int starters, bool fill_table) {
  for (int i = 0; i < starters; ++i) {
    const pid_t starter = fork();
    if (starter == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        const pid_t holder = fork();
        if (holder == 0) {
          sockaddr_in loopback{};
          loopback.sin_family = AF_INET;
          loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          for (int s = 0; s < 50; ++s) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (fill_table) bind(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
          }
          _exit(0);
        }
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

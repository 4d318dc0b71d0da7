// Holds loopback sockets open for the benchmark, so the connection table has
// a known size, then waits to be killed.
//
//   socket_holder [--tcp-pairs N] [--udp N] [--busy-port P --busy-clients M]
//                 [--inheritors K] [--idle K]
//
// --tcp-pairs: N connections, each end held here (alternating 127.0.0.1 and
//              ::1), a listener for every 4000.
// --udp:       N unconnected UDP sockets on loopback, alternating families.
// --busy-port: a listener on 127.0.0.1:P with M connections to it.
// --inheritors: K children that inherit every socket (a pre-fork server).
// --idle:      K children that hold no socket at all.
// Prints "ready" once everything is in place. Children die with the parent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "socket_holder: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

socklen_t loopback(int family, int port, sockaddr_storage& address) {
  address = {};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof v4;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  return sizeof v6;
}

// Closing sends a reset, so no TIME_WAIT socket outlives the holder and
// fills the next table.
void close_without_lingering(int fd) {
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

int listener(int family, int port) {
  const int fd = socket(family, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address;
  const socklen_t length = loopback(family, port, address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) fail("bind");
  if (listen(fd, 4096) != 0) fail("listen");
  return fd;
}

// One connection to `listening`; both ends stay open.
void connect_to(int listening, int family) {
  sockaddr_storage address;
  socklen_t length = sizeof address;
  getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = socket(family, SOCK_STREAM, 0);
  if (client < 0) fail("socket");
  if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) fail("connect");
  const int server = accept(listening, nullptr, nullptr);
  if (server < 0) fail("accept");
  close_without_lingering(client);
  close_without_lingering(server);
}

void udp_socket(int family) {
  const int fd = socket(family, SOCK_DGRAM, 0);
  if (fd < 0) fail("socket");
  sockaddr_storage address;
  const socklen_t length = loopback(family, 0, address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) fail("bind");
}

std::vector<pid_t> children;

void start_children(int count) {
  const pid_t parent = getpid();
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      for (;;) pause();
    }
    children.push_back(child);
  }
}

volatile sig_atomic_t told_to_stop = 0;
void stop(int) { told_to_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  long tcp_pairs = 0, udp = 0, busy_port = 0, busy_clients = 0, inheritors = 0, idle = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (option == "--tcp-pairs") tcp_pairs = value;
    else if (option == "--udp") udp = value;
    else if (option == "--busy-port") busy_port = value;
    else if (option == "--busy-clients") busy_clients = value;
    else if (option == "--inheritors") inheritors = value;
    else if (option == "--idle") idle = value;
    else {
      std::fprintf(stderr, "socket_holder: unknown option %s\n", option.c_str());
      return 2;
    }
  }

  // Idle children first, so they hold nothing.
  start_children(static_cast<int>(idle));

  constexpr long kConnectionsPerListener = 4000;
  int listening[2] = {-1, -1};
  for (long i = 0; i < tcp_pairs; ++i) {
    const int side = static_cast<int>(i % 2);
    const int family = side == 0 ? AF_INET : AF_INET6;
    if (i / 2 % kConnectionsPerListener == 0 && i % 2 == side) listening[side] = listener(family, 0);
    connect_to(listening[side], family);
  }
  for (long i = 0; i < udp; ++i) udp_socket(i % 2 == 0 ? AF_INET : AF_INET6);
  if (busy_port > 0) {
    const int busy = listener(AF_INET, static_cast<int>(busy_port));
    for (long i = 0; i < busy_clients; ++i) connect_to(busy, AF_INET);
  }

  start_children(static_cast<int>(inheritors));
  // Told to stop, reap the children here rather than leave zombies to an
  // init that may not collect them.
  struct sigaction on_term {};
  on_term.sa_handler = stop;
  sigaction(SIGTERM, &on_term, nullptr);
  sigaction(SIGINT, &on_term, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  while (!told_to_stop) pause();
  for (const pid_t child : children) kill(child, SIGKILL);
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  return 0;
}

// A busy neighbour for the test suite: opens and closes TCP and UDP sockets
// on random loopback ports, leaving TCP connections in TIME_WAIT, the way
// other programs on a shared machine do. Bounded in sockets held and in
// time, and it stops by itself.
//
//   socket_churn [SECONDS [PER_SECOND]]    (default 60 s, 2000 sockets/s)
//
// The suite three times beside three of them, in a network namespace of
// their own, so that other users of the machine are left alone:
//
//   unshare -n bash -c 'ip link set lo up
//     for i in 1 2 3; do build/release/bench/socket_churn 300 40000 & done
//     for i in 1 2 3; do ctest --test-dir build/native -j 8; done
//     kill $(jobs -p)'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMostSeconds = 600;
constexpr size_t kMostUdpHeld = 256, kMostTcpHeld = 32;

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

Endpoint loopback(int family, std::uint16_t port) {
  Endpoint end;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(end.address);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    end.length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(end.address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
    end.length = sizeof in6;
  }
  return end;
}

// Half of the sockets on a port of their own choosing, half on one the
// kernel picks, as clients get.
std::uint16_t some_port(std::mt19937& random) {
  std::uniform_int_distribution<int> ports(1024, 65535);
  return random() % 2 ? static_cast<std::uint16_t>(ports(random)) : 0;
}

int bound_socket(int family, int type, std::uint16_t port) {
  const int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const Endpoint end = loopback(family, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&end.address), end.length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void close_oldest(std::deque<int>& held, size_t most) {
  while (held.size() > most) {
    close(held.front());
    held.pop_front();
  }
}

// UDP sockets on random ports, a few hundred held at a time.
void churn_udp(Clock::time_point end, int per_second, std::atomic<long>& count) {
  std::mt19937 random(std::random_device{}());
  std::deque<int> held;
  const auto pause = std::chrono::microseconds(1000000 / std::max(per_second, 1));
  for (Clock::time_point next = Clock::now(); Clock::now() < end; next += pause) {
    const int fd = bound_socket(random() % 2 ? AF_INET : AF_INET6, SOCK_DGRAM, some_port(random));
    if (fd >= 0) {
      held.push_back(fd);
      ++count;
    }
    close_oldest(held, kMostUdpHeld);
    std::this_thread::sleep_until(next);
  }
  close_oldest(held, 0);
}

// TCP connections to a listener of its own, from random ports; the client
// closes first, so each leaves its port in TIME_WAIT.
void churn_tcp(Clock::time_point end, int per_second, std::atomic<long>& count) {
  std::mt19937 random(std::random_device{}());
  int listeners[2] = {bound_socket(AF_INET, SOCK_STREAM, 0), bound_socket(AF_INET6, SOCK_STREAM, 0)};
  Endpoint targets[2];
  for (int i = 0; i < 2; ++i) {
    if (listeners[i] < 0 || listen(listeners[i], 64) != 0) {
      std::perror("socket_churn: TCP listener on loopback");
      return;
    }
    targets[i].length = sizeof targets[i].address;
    getsockname(listeners[i], reinterpret_cast<sockaddr*>(&targets[i].address), &targets[i].length);
  }
  std::deque<int> held;
  const auto pause = std::chrono::microseconds(1000000 / std::max(per_second, 1));
  for (Clock::time_point next = Clock::now(); Clock::now() < end; next += pause) {
    const int side = static_cast<int>(random() % 2);
    const int client = bound_socket(side ? AF_INET6 : AF_INET, SOCK_STREAM, some_port(random));
    if (client >= 0 &&
        connect(client, reinterpret_cast<const sockaddr*>(&targets[side].address),
                targets[side].length) == 0) {
      const int server = accept4(listeners[side], nullptr, nullptr, SOCK_CLOEXEC);
      held.push_back(client);
      if (server >= 0) held.push_back(server);
      ++count;
    } else if (client >= 0) {
      close(client);
    }
    close_oldest(held, kMostTcpHeld);  // oldest first: the client before its server
    std::this_thread::sleep_until(next);
  }
  close_oldest(held, 0);
  for (const int listener : listeners) close(listener);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int per_second = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (argc > 3 || seconds < 1 || seconds > kMostSeconds || per_second < 1 || per_second > 100000) {
    std::fprintf(stderr, "usage: socket_churn [SECONDS (1..%d) [PER_SECOND (1..100000)]]\n",
                 kMostSeconds);
    return 2;
  }
  // A backstop: whatever happens to the threads, the process goes.
  alarm(static_cast<unsigned>(seconds + 5));
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> udp{0}, tcp{0};
  // Three in four sockets UDP, one in four a TCP connection.
  std::thread udp_thread(churn_udp, end, per_second * 3 / 4 + 1, std::ref(udp));
  std::thread tcp_thread(churn_tcp, end, per_second / 4 + 1, std::ref(tcp));
  udp_thread.join();
  tcp_thread.join();
  std::printf("socket_churn: %ld UDP sockets, %ld TCP connections in %d s\n", udp.load(), tcp.load(),
              seconds);
  return 0;
}

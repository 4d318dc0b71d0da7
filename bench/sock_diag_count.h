/*
 * Asks the kernel over netlink for one socket table at a time and counts the entries it sends
 * back, keeping none. A caller loops over the table list and hands each row to the counter, which
 * opens and closes a netlink socket of its own, so several threads can count at once. A failed
 * socket, send or receive call ends the whole process.
 */
#pragma once
// One sock_diag dump of each of the four tables portcheck lists (TCP and
// UDP, IPv4 and IPv6, the same states), counting the sockets.
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace bench {

struct Table {
  int family, protocol;
  unsigned states;
};
// The last field has one bit per state: (1u << 13) - 2 is 0x1FFE, bits 1 to 12 without bit 0.
constexpr Table kTables[] = {{AF_INET, IPPROTO_TCP, (1u << 13) - 2},
                             {AF_INET6, IPPROTO_TCP, (1u << 13) - 2},
                             {AF_INET, IPPROTO_UDP, ~0u},
                             {AF_INET6, IPPROTO_UDP, ~0u}};

[[noreturn]] inline void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

inline unsigned long count_sockets(const Table& table) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) fail("socket");
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<unsigned char>(table.family);
  request.body.sdiag_protocol = static_cast<unsigned char>(table.protocol);
  request.body.idiag_states = table.states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    fail("sendto");
  }
  std::vector<unsigned char> buffer(64 * 1024);
  unsigned long count = 0;
  for (bool done = false; !done;) {
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) fail("recv");
    // NLMSG_NEXT takes each message's aligned length off got, so the walk stops where this
    // datagram ends and the outer loop receives the next.
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, got);
         header = NLMSG_NEXT(header, got)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      ++count;
    }
  }
  close(fd);
  return count;
}

}  // namespace bench

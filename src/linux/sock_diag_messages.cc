#include "sock_diag_messages.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

DumpProgress parse_sock_diag_buffer(std::span<const unsigned char> buffer, std::uint32_t sequence,
                                    const SocketTable& table, const SocketVisitor& visit) {
  size_t offset = 0;
  while (buffer.size() - offset >= sizeof(nlmsghdr)) {
    // Copied out: the bytes carry no alignment promise for our structs.
    nlmsghdr header;
    std::memcpy(&header, buffer.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > buffer.size() - offset) {
      return {DumpProgress::failed, EPROTO};
    }
    const unsigned char* payload = buffer.data() + offset + NLMSG_HDRLEN;
    const size_t payload_size = header.nlmsg_len - std::min<size_t>(header.nlmsg_len, NLMSG_HDRLEN);
    offset += std::min<size_t>(NLMSG_ALIGN(header.nlmsg_len), buffer.size() - offset);
    if (header.nlmsg_seq != sequence) continue;

    if (header.nlmsg_type == NLMSG_DONE || header.nlmsg_type == NLMSG_ERROR) {
      // Both begin with the status: for NLMSG_DONE the dump's own result, so
      // a dump that failed part way ends like one that is complete.
      int status;
      if (payload_size < sizeof status) return {DumpProgress::failed, EPROTO};
      std::memcpy(&status, payload, sizeof status);
      if (status == 0) {
        if (header.nlmsg_type == NLMSG_DONE) return {DumpProgress::done, 0};
        continue;  // an acknowledgement
      }
      // The kernel sends a negated errno; anything else is no errno at all.
      constexpr int kHighestErrno = 4095;
      if (status < 0 && status >= -kHighestErrno) return {DumpProgress::failed, -status};
      return {DumpProgress::failed, EPROTO};
    }
    // The older request's answers carry its type.
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY && header.nlmsg_type != TCPDIAG_GETSOCK) continue;
    inet_diag_msg socket;
    if (payload_size < sizeof socket) return {DumpProgress::failed, EPROTO};
    std::memcpy(&socket, payload, sizeof socket);
    if (socket.idiag_family != table.family) continue;

    SocketRecord record;
    record.transport = table.transport;
    record.family = socket.idiag_family;
    std::memcpy(record.local_address.data(), socket.id.idiag_src, record.local_address.size());
    std::memcpy(record.remote_address.data(), socket.id.idiag_dst, record.remote_address.size());
    if (record.family == AF_INET) {
      // Only the first word is the address; the kernel need not clear the rest.
      std::fill(record.local_address.begin() + 4, record.local_address.end(), 0);
      std::fill(record.remote_address.begin() + 4, record.remote_address.end(), 0);
    }
    record.local_port = ntohs(socket.id.idiag_sport);
    record.remote_port = ntohs(socket.id.idiag_dport);
    record.state = socket.idiag_state;
    record.inode = socket.idiag_inode;
    record.interface_index = socket.id.idiag_if;
    visit(record);
  }
  return {DumpProgress::more, 0};
}

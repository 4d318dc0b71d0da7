#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstring>

// Sends `fd` over the unix socket `over` as SCM_RIGHTS, with one byte:
// until someone receives it, the kernel holds the open file and no
// process's table does, even once `fd` is closed. False where the send
// failed. Header-only, so that the benchmark's helpers may use it too.
inline bool send_descriptor(int over, int fd) {
  char byte = 'x';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &fd, sizeof fd);
  return sendmsg(over, &message, 0) == 1;
}

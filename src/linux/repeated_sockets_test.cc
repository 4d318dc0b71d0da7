/*
 * Checks that seven sockets with three repeats shrink to four, in order of first appearance.
 */
#include "repeated_sockets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

namespace {

TEST(DropRepeatedSockets, KeepsTheFirstOfEachInOrder) {
  SocketRecord listener, connection, time_wait;
  listener.local_port = 80;
  listener.state = 10;
  listener.inode = 7;
  connection = listener;
  connection.state = 1;
  connection.remote_port = 50000;
  connection.inode = 8;
  // Shares its ports with the connection; state and inode alone keep it from being a repeat.
  time_wait = connection;
  time_wait.state = 6;
  time_wait.inode = 0;
  SocketRecord other_family = listener;
  // Differs from the listener in nothing else, so the comparison must include the family.
  other_family.family = AF_INET6;
  std::vector<SocketRecord> sockets = {connection, listener,     time_wait, listener,
                                       connection, other_family, time_wait};
  drop_repeated_sockets(sockets);
  EXPECT_EQ(sockets, (std::vector<SocketRecord>{connection, listener, time_wait, other_family}));
}

}  // namespace

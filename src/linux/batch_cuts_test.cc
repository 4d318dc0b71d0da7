#include "batch_cuts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Batches = std::vector<std::vector<int>>;  // each batch's sockets, by inode

SocketRecord socket_with_inode(int inode) {
  SocketRecord socket;
  socket.transport = Transport::udp;
  socket.family = AF_INET;
  socket.local_port = 9100;
  socket.inode = static_cast<std::uint64_t>(inode);
  return socket;
}

struct CutsCase {
  const char* name;
  Batches first;
  std::vector<Batches> later;  // dumps after the first
  bool open;                   // a cut is left open
  std::vector<int> visited;    // what the later dumps hand over
  // The first dump's batches that ended with room left; the others were full.
  std::vector<int> with_room = {};
};

class BatchCutsCase : public testing::TestWithParam<CutsCase> {};

TEST_P(BatchCutsCase, ClosesACutOnlyWhereALaterBatchReadAcrossIt) {
  const CutsCase& c = GetParam();
  BatchCuts cuts;
  for (size_t batch = 0; batch < c.first.size(); ++batch) {
    for (int inode : c.first[batch]) cuts.note_first(socket_with_inode(inode));
    const bool room_left = std::find(c.with_room.begin(), c.with_room.end(),
                                     static_cast<int>(batch + 1)) != c.with_room.end();
    cuts.end_first_batch(batch + 1 == c.first.size(), room_left);
  }
  std::vector<int> visited;
  for (const Batches& dump : c.later) {
    for (size_t batch = 0; batch < dump.size(); ++batch) {
      for (int inode : dump[batch]) {
        if (cuts.note_again(socket_with_inode(inode))) visited.push_back(inode);
      }
      cuts.end_later_batch(batch == 0, batch + 1 == dump.size());
    }
  }
  EXPECT_EQ(cuts.open(), c.open);
  EXPECT_EQ(visited, c.visited);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchCutsCase,
    testing::Values(
        CutsCase{"OneBatchHasNoCut", {{1, 2, 3}}, {}, false, {}},
        CutsCase{"AnEmptyDumpHasNoCut", {{}}, {}, false, {}},
        CutsCase{"TwoBatchesLeaveTheirCutOpen", {{1, 2}, {3, 4}}, {}, true, {}},
        // The kernel stops short of full only when its walk ended.
        CutsCase{"ABatchWithRoomLeftEndedTheWalk", {{1, 2}, {}}, {}, false, {}, {1}},
        CutsCase{"AFullBatchBeforeTheEndLeavesACut", {{1, 2}, {}}, {}, true, {}},
        CutsCase{"ALaterBatchWithRoomLeftReadToTheEnd", {{1, 2}, {}}, {{{2}}}, false, {}},
        CutsCase{"ABatchHoldingBothSidesReadsAcross",
                 {{1, 2}, {4, 5}},
                 {{{1}, {2, 3, 4}, {5}}},
                 false,
                 {3}},
        // The same cut, where nothing moved: the later dump met it exactly.
        CutsCase{"BatchesThatBreakAtTheSameCutLeaveItOpen",
                 {{1, 2}, {3, 4}},
                 {{{1, 2}, {3, 4}}},
                 true,
                 {}},
        CutsCase{"TheFirstBatchReadsFromTheStart", {{1, 2}, {3, 4}}, {{{3}, {4}}}, false, {}},
        CutsCase{"TheLastBatchReadsToTheEnd", {{1, 2}, {3, 4}, {}}, {{{1, 3}, {4}}}, false, {}},
        CutsCase{"EachCutOnItsOwn", {{1}, {2}, {3}, {4}}, {{{1}, {2, 3}, {4}}}, true, {}},
        CutsCase{"ALaterDumpClosesWhatAnEarlierLeftOpen",
                 {{1}, {2}, {3}, {4}},
                 {{{1}, {2, 3}, {4}}, {{1, 2}, {3, 4}}},
                 false,
                 {}},
        // A socket that only a later batch has counts on no side.
        CutsCase{"ANewSocketIsHandedOverOnceAndReadsNothingAcross",
                 {{1, 2}, {3, 4}},
                 {{{2, 9}, {9, 3}}},
                 true,
                 {9}},
        // Repeated at a cut: its first batch counts.
        CutsCase{"ARepeatedSocketCountsInItsFirstBatch",
                 {{1, 2}, {2, 3}, {4}},
                 {{{5}, {2, 3}}},
                 false,
                 {5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatchCuts, KnowsASocketByItsInodeAndOneWithoutByItsWholeRecord) {
  BatchCuts cuts;
  SocketRecord listener = socket_with_inode(7);
  listener.transport = Transport::tcp;
  listener.state = 10;  // TCP_LISTEN
  SocketRecord time_wait = socket_with_inode(0);
  time_wait.remote_port = 40000;
  cuts.note_first(listener);
  cuts.end_first_batch(false, false);
  cuts.note_first(time_wait);
  cuts.end_first_batch(true, false);
  ASSERT_TRUE(cuts.open());

  // Its address changed in between: still the same socket.
  listener.local_port = 9101;
  EXPECT_FALSE(cuts.note_again(listener));
  EXPECT_FALSE(cuts.note_again(time_wait));
  SocketRecord other_time_wait = time_wait;
  other_time_wait.remote_port = 40001;
  EXPECT_TRUE(cuts.note_again(other_time_wait));
  cuts.end_later_batch(false, false);
  EXPECT_FALSE(cuts.open());
}

// The table of TCP connections has about a slot for each.
TEST(BatchCuts, CountsNoCutBetweenTwoTcpConnections) {
  BatchCuts cuts;
  SocketRecord connection = socket_with_inode(1);
  connection.transport = Transport::tcp;
  connection.state = 1;  // TCP_ESTABLISHED
  SocketRecord listener = connection;
  listener.state = 10;  // TCP_LISTEN
  listener.inode = 2;
  SocketRecord other = connection;
  other.inode = 3;
  cuts.note_first(connection);
  cuts.end_first_batch(false, false);
  cuts.note_first(other);
  cuts.end_first_batch(true, false);
  EXPECT_FALSE(cuts.open());

  BatchCuts beside_a_listener;
  beside_a_listener.note_first(connection);
  beside_a_listener.end_first_batch(false, false);
  beside_a_listener.note_first(listener);
  beside_a_listener.end_first_batch(true, false);
  EXPECT_TRUE(beside_a_listener.open());
}

}  // namespace

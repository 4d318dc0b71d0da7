#pragma once

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "socket_record.h"

// A sock_diag dump comes in batches, one per received buffer, and each batch
// after the first finds its place again by counting sockets from the start
// of the hash slot the last one stopped in. A socket of that slot closing
// meanwhile, before the place, moves the rest back, and the count passes
// over one that never moved: all sockets of a UDP port share one slot, as do
// the listeners of an address and port. So a socket is lost, if at all, at a
// cut between two batches. Within one batch the kernel walks each slot
// under the slot's lock, and the sockets of a slot keep their order while
// others come and go (new ones go to either end); so a batch of a later
// dump that holds sockets from both sides of a cut read whole what lay
// between them, and whatever the first dump lost there.
//
// Only a cut beside a UDP socket or a TCP listener counts: the table of
// TCP connections has about a slot for each, so a cut between two of them
// falls between slots all but always, and a batch that ended with room to
// spare ended with the walk, so nothing follows it but the dump's end.
//
// Keeps the cuts of a first dump and which a later dump has read across.
// A socket is known by its inode, or, with none, by all of its record.
class BatchCuts {
 public:
  // The first dump: a socket of the batch now received, then its end;
  // `last` when the batch ended the dump, `room_left` when the kernel
  // stopped filling it before it was full.
  void note_first(const SocketRecord& socket);
  void end_first_batch(bool last, bool room_left);

  // Whether some cut is not yet read across by a later batch.
  bool open() const { return open_ > 0; }

  // A later dump: a socket of its batch now received; true when no batch
  // before delivered it, so that it is to be visited. Then the batch's end:
  // `first` in its dump, and `to_the_end` when the dump's walk ended in it.
  bool note_again(const SocketRecord& socket);
  void end_later_batch(bool first, bool to_the_end);

 private:
  static SocketRecord identity(const SocketRecord& socket);
  struct IdentityHash {
    size_t operator()(const SocketRecord& socket) const;
  };
  // What the first dump's batch j tells of the cut after it.
  struct Batch {
    bool empty = true;
    bool first_in_shared_slot = false, last_in_shared_slot = false;
    bool room_left = false;
  };

  std::vector<Batch> batches_;                       // of the first dump, batch j at j - 1
  bool in_batch_ = false;                            // the last of batches_ is still coming
  bool complete_ = false;                            // the first dump has ended
  std::vector<std::pair<SocketRecord, int>> first_;  // each socket and its batch
  // The first dump's batch of each socket, 0 for one only later batches had;
  // made from first_ when the first later batch comes.
  std::unordered_map<SocketRecord, int, IdentityHash> known_;
  // read_across_[j]: the cut after the first dump's batch j, 1 .. size - 1.
  std::vector<bool> read_across_;
  int open_ = 0;
  // The lowest and highest first-dump batch among the later batch's sockets.
  int lowest_ = 0, highest_ = 0;
};

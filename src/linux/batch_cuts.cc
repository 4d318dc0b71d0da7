#include "batch_cuts.h"

#include <netinet/tcp.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// A socket whose hash slot many may share (see the header).
bool in_shared_slot(const SocketRecord& socket) {
  return socket.transport == Transport::udp || socket.state == TCP_LISTEN;
}

}  // namespace

SocketRecord BatchCuts::identity(const SocketRecord& socket) {
  if (socket.inode == 0) return socket;
  SocketRecord key;
  key.transport = socket.transport;
  key.family = socket.family;
  key.inode = socket.inode;
  return key;
}

size_t BatchCuts::IdentityHash::operator()(const SocketRecord& socket) const {
  std::uint64_t first_words[2];
  std::memcpy(&first_words[0], socket.local_address.data(), sizeof first_words[0]);
  std::memcpy(&first_words[1], socket.remote_address.data(), sizeof first_words[1]);
  std::uint64_t hash = socket.inode * 0x9E3779B97F4A7C15ull;
  hash ^= first_words[0] + (hash << 6) + (hash >> 2);
  hash ^= first_words[1] + (hash << 6) + (hash >> 2);
  hash ^= (std::uint64_t{socket.local_port} << 16 | socket.remote_port) + (hash << 6) + (hash >> 2);
  return static_cast<size_t>(hash);
}

void BatchCuts::note_first(const SocketRecord& socket) {
  // Later batches look the first dump up once it is whole.
  assert(!complete_);
  if (!in_batch_) batches_.emplace_back();
  in_batch_ = true;
  Batch& batch = batches_.back();
  if (batch.empty) batch.first_in_shared_slot = in_shared_slot(socket);
  batch.last_in_shared_slot = in_shared_slot(socket);
  batch.empty = false;
  first_.emplace_back(identity(socket), static_cast<int>(batches_.size()));
}

void BatchCuts::end_first_batch(bool last, bool room_left) {
  assert(!complete_);
  if (!in_batch_) batches_.emplace_back();
  in_batch_ = false;
  batches_.back().room_left = room_left;
  if (!last) return;
  complete_ = true;
  // Cuts 1 .. size - 1; none when the dump came whole in one batch. One
  // beside an empty batch may be beside anything.
  read_across_.assign(batches_.size(), true);
  for (size_t cut = 1; cut < batches_.size(); ++cut) {
    const Batch& before = batches_[cut - 1];
    const Batch& after = batches_[cut];
    if (before.room_left) continue;
    if (before.empty || before.last_in_shared_slot || after.empty || after.first_in_shared_slot) {
      read_across_[cut] = false;
      ++open_;
    }
  }
  lowest_ = INT_MAX;
  highest_ = 0;
}

bool BatchCuts::note_again(const SocketRecord& socket) {
  assert(complete_);
  if (known_.empty()) {
    known_.reserve(first_.size());
    // try_emplace keeps a socket's first batch where a batch repeated it.
    for (const auto& [key, batch] : first_) known_.try_emplace(key, batch);
    first_.clear();
    first_.shrink_to_fit();
  }
  const auto [place, added] = known_.try_emplace(identity(socket), 0);
  if (!added && place->second > 0) {
    lowest_ = std::min(lowest_, place->second);
    highest_ = std::max(highest_, place->second);
  }
  return added;
}

void BatchCuts::end_later_batch(bool first, bool to_the_end) {
  assert(complete_);
  // The first batch of a dump reads from the start of the table; one in
  // which the walk ended, to its end. Cut j lies between batches j and j + 1.
  const int last_cut = static_cast<int>(batches_.size()) - 1;
  const int from = first ? 1 : std::max(lowest_, 1);
  const int to = to_the_end ? last_cut : std::min(highest_ - 1, last_cut);
  for (int cut = from; cut <= to; ++cut) {
    if (!read_across_[static_cast<size_t>(cut)]) {
      read_across_[static_cast<size_t>(cut)] = true;
      --open_;
    }
  }
  assert(open_ >= 0);
  lowest_ = INT_MAX;
  highest_ = 0;
}

#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Sockets by inode, each with the lowest holder seen and whether its line
// matched: open slots rather than a node per socket, since a walk may note
// every socket on the machine before the table is complete.
class SocketBook {
 public:
  struct Socket {
    std::uint64_t inode = 0;  // 0: a free slot
    int holder = 0;           // the lowest PID seen to hold it; 0: none yet
    bool wanted = false;
    bool by_thread = false;   // `holder` comes from a thread's own table
  };

  const Socket* find(std::uint64_t inode) const {
    if (slots_.empty()) return nullptr;
    for (size_t slot = slot_of(inode, shift_);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot].inode == inode) return &slots_[slot];
      if (slots_[slot].inode == 0) return nullptr;
    }
  }
  Socket* find(std::uint64_t inode) {
    return const_cast<Socket*>(std::as_const(*this).find(inode));
  }

  // The socket of this inode (not 0), noted first if it is new. Throws
  // std::bad_alloc with the book unchanged.
  Socket& note(std::uint64_t inode) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    Socket& socket = place(slots_, shift_, inode);
    if (socket.inode == 0) {
      ++used_;
      socket.inode = inode;
    }
    return socket;
  }

 private:
  // Fibonacci hashing: the top bits of the product pick the slot.
  static size_t slot_of(std::uint64_t inode, int shift) {
    return static_cast<size_t>((inode * 0x9E3779B97F4A7C15ull) >> shift);
  }

  // The slot holding `inode`, or the free one where it would go.
  static Socket& place(std::vector<Socket>& slots, int shift, std::uint64_t inode) {
    size_t slot = slot_of(inode, shift);
    while (slots[slot].inode != 0 && slots[slot].inode != inode) {
      slot = (slot + 1) & (slots.size() - 1);
    }
    return slots[slot];
  }

  void grow() {
    std::vector<Socket> bigger(slots_.empty() ? 1024 : slots_.size() * 2);
    const int shift = 64 - std::countr_zero(bigger.size());
    for (const Socket& socket : slots_) {
      if (socket.inode != 0) place(bigger, shift, socket.inode) = socket;
    }
    slots_.swap(bigger);
    shift_ = shift;
  }

  std::vector<Socket> slots_;  // a power of two of them, at most 3/4 used
  size_t used_ = 0;
  int shift_ = 64;
};

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "descriptor_tables.h"
#include "proc_view.h"

// What the PID column shows for one socket, as a C string.
using OwnerText = std::array<char, 12>;

// The PID column for matched sockets, from the processes' descriptor
// tables in /proc, lowest PID first: shown[i] for inodes[i].
//  - a PID: the lowest PID we may look at whose own table holds it; for a
//    socket no such table holds, the lowest one of whose threads holds it
//    in a table of its own;
//  - "0": it has no inode (TIME_WAIT, orphans), or every process and thread
//    was looked at and none holds it, where `lists_every_process` says
//    /proc lists them all (a test in a PID namespace of its own says so);
//  - "-": no holder was found, and some process or thread could not be
//    looked at: refused us, hidden, or past our descriptors or memory.
// The walk may begin under the dump, at its first match, on up to `spare`
// threads (begin, once, from any thread); find tells it the sockets and
// answers. A walker holds one descriptor, one for each `free` one.
class OwnerWalk {
 public:
  OwnerWalk();
  ~OwnerWalk();  // waits for what the walk reads until it is told
  void begin(long spare, std::uint64_t first) noexcept;
  void find(std::span<const std::uint64_t> inodes, std::span<OwnerText> shown, long free,
            bool (*lists_every_process)() = proc_lists_every_process) noexcept;

 private:
  struct Walk;
  std::unique_ptr<Walk> walk_;
  std::once_flag begun_;
};

// What one process's looks come to (see the .cc).
inline Look process_outcome(Look own, std::optional<Look> threads) {
  if (!threads || own == Look::gone) return own;
  return own == Look::refused ? *threads : worse(own, *threads);
}

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "posix/open_fd.h"

// Reading the descriptor tables of processes and threads in /proc for the
// sockets `wanted` (inodes, sorted): the places in `wanted` of the sockets
// a table holds go to `found`.

// What a call of the walk found, or what its errno value means.
enum class Look {
  read,      // done: what it holds is in `found`
  gone,      // the process, thread or descriptor has gone: it holds nothing
  refused,   // not looked at: what it holds is unknown
  unwanted,  // one descriptor whose link cannot be a wanted socket's
};
enum class Call { open_folder, list_folder, read_link, compare_tables };

// The one rule for what each call's errno values mean (see the .cc).
Look meaning_of(Call call, int error);

// The worse of two looks at one process: a refusal outweighs the rest.
Look worse(Look a, Look b);

// A table is read in parts of this many links, which walkers share.
inline constexpr int kPart = 256;

// An open descriptor folder, with the kernel's count of its descriptors
// (Linux 6.2 on; else 0). Those are most likely 0 to size-1: a process
// gets its lowest free number.
struct Table {
  OpenFd folder;
  int size = 0;
  Look look = Look::read;
};
Table open_table(const char* path);

// The links [from, to) of an open table, read without listing it.
Look read_links(int folder, int from, int to, std::span<const std::uint64_t> wanted,
                std::vector<size_t>& found);

// The table's numbers from `from` on, listed: all of it for 0. Stops early
// once `pid` is above `needed_below`, where that is set: nothing there can
// change the answer.
Look list_links(int folder, int from, std::span<const std::uint64_t> wanted,
                std::vector<size_t>& found, const std::atomic<int>* needed_below, int pid);

// The tables of process `pid`'s threads that may differ from its own
// table, which `own` tells how the walk found (see the .cc).
Look read_thread_tables(int pid, Look own, std::span<const std::uint64_t> wanted,
                        std::vector<size_t>& found);

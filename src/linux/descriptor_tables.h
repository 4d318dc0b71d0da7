#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "posix/open_fd.h"

// Reading descriptor tables in /proc for the sockets `wanted` (inodes,
// sorted; empty: every socket): those a table holds go to `found`. What a
// call found, or what its errno value means:
enum class Look {
  read,      // done: what it holds is in `found`
  gone,      // the process, thread or descriptor went: it holds nothing
  refused,   // not looked at: what it holds is unknown
  unwanted,  // one descriptor whose link cannot be a wanted socket's
};
enum class Call { open_folder, list_folder, read_link, compare_tables };
Look meaning_of(Call call, int error);  // the one rule (see the .cc)
// The worse of two looks at one process: a refusal outweighs the rest.
inline Look worse(Look a, Look b) { return b == Look::refused ? b : a; }

inline constexpr int kPart = 256;  // links: a big table's parts, which walkers share

// An open descriptor folder, and the kernel's count of its descriptors
// (6.2 on; else 0): likely 0 to size-1, as a process gets its lowest free.
struct Table {
  OpenFd folder;
  int size = 0;
  Look look = Look::read;
};
Table open_table(const char* path);

// Links [from, to) of an open table, not listed, then from `list_from` on,
// listed, until `pid` is above `needed_below` where set (nothing there can
// change the answer); past a `budget` of links, where set, it settles none.
struct Reading {
  int from = 0, to = 0, list_from = -1;  // list_from -1: no listing
  const std::atomic<int>* needed_below = nullptr;
  int pid = 0;
  long* budget = nullptr;
};
Look read_table(const Table& table, const Reading& reading, std::span<const std::uint64_t> wanted,
                std::vector<std::uint64_t>& found);

// Process `pid`'s threads' tables, its own found as `own` (see the .cc).
Look read_thread_tables(int pid, Look own, std::span<const std::uint64_t> wanted,
                        std::vector<std::uint64_t>& found);

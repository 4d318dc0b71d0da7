#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "socket_table.h"

// One table's part of the answer: the sockets whose lines match.
struct TableAnswer {
  std::vector<SocketRecord> sockets;
  std::optional<TableFailure> failure;
  int broke_off = 0;  // errno value: the table ended early for want of memory

  bool failed() const { return failure || broke_off; }
};
using Answers = std::array<TableAnswer, kSocketTables.size()>;

// Dumps the tables side by side, keeping the sockets whose lines hold
// `search_text`, in listing order; `free` descriptors bound the readers,
// who call `matched` (from any reader) with each matching socket's inode.
void dump_tables(
    const std::string& search_text, long free, Answers& answers,
    const std::function<void(std::uint64_t)>& matched = [](std::uint64_t) {});
// The descriptors the dump holds at most, `free` being free.
long dump_descriptors(long free);

#pragma once

#include <array>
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
// `search_text`, in listing order; `free` descriptors bound the readers.
void dump_tables(const std::string& search_text, long free, Answers& answers);

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "connection_search.h"
#include "netstat_line.h"
#include "side_by_side.h"
#include "socket_filter.h"
#include "socket_owners.h"
#include "socket_table.h"

namespace {

// One table's part of the answer: the sockets whose lines match, laid out as
// soon as the table is complete, while the owners may still be looked for.
struct TableAnswer {
  std::vector<SocketRecord> sockets;
  std::string lines;              // laid out one after another, but for the PIDs
  std::vector<size_t> line_ends;  // where each ends in `lines`; the lines shown
  std::optional<TableFailure> failure;
  int broke_off = 0;  // errno value: the table ended early for want of memory

  bool failed() const { return failure || broke_off; }
};

// The dumps to make: TCP's two tables in one, each UDP table in its own.
constexpr std::array<std::array<size_t, 2>, 3> kDumps = {{{0, 1}, {2, 2}, {3, 3}}};

constexpr size_t tables_of(const std::array<size_t, 2>& dump) { return dump[0] == dump[1] ? 1 : 2; }

// Each table's answer is written by the one thread that makes its dump.
constexpr bool each_table_in_one_dump() {
  std::array<int, kSocketTables.size()> dumps_of{};
  for (const auto& dump : kDumps) {
    for (size_t i = 0; i < tables_of(dump); ++i) ++dumps_of[dump[i]];
  }
  for (const int count : dumps_of) {
    if (count != 1) return false;
  }
  return true;
}
static_assert(each_table_in_one_dump());

// Lists the tables of one dump with `reader` into their answers. A failed
// allocation ends the tables like a failed read: what is known by then is
// kept.
void read_tables(TableReader& reader, const std::array<size_t, 2>& dump,
                 const std::string& search_text, SocketOwners& owners,
                 std::array<TableAnswer, kSocketTables.size()>& answers) noexcept {
  const size_t count = tables_of(dump);
  try {
    std::array<TableListing, 2> listings;
    std::array<std::vector<unsigned char>, 2> filters;
    std::vector<LineMatcher> matchers;
    // Handed to the owners in batches, the first at once.
    constexpr size_t kBatch = 256;
    std::array<std::vector<std::uint64_t>, 2> matched;
    std::array<bool, 2> first = {true, true};
    for (size_t i = 0; i < count; ++i) {
      const SocketTable& table = kSocketTables[dump[i]];
      TableAnswer& answer = answers[dump[i]];
      matchers.emplace_back(search_text);
      filters[i] = search_text_filter(search_text, table.family);
      listings[i].table = &table;
      listings[i].filter = filters[i];
      listings[i].visit = [&, i](const SocketRecord& socket) {
        if (!matchers[i].matches(socket)) return;
        answer.sockets.push_back(socket);
        matched[i].push_back(socket.inode);
        if (first[i] || matched[i].size() == kBatch) {
          owners.want(matched[i]);
          matched[i].clear();
          first[i] = false;
        }
      };
    }
    reader.list_together({listings.data(), count});
    for (size_t i = 0; i < count; ++i) {
      answers[dump[i]].failure = std::move(listings[i].failure);
      owners.want(matched[i]);
    }
  } catch (const std::bad_alloc&) {
    for (size_t i = 0; i < count; ++i) answers[dump[i]].broke_off = ENOMEM;
  } catch (...) {
    for (size_t i = 0; i < count; ++i) answers[dump[i]].broke_off = EPROTO;
  }
  for (size_t i = 0; i < count; ++i) {
    TableAnswer& answer = answers[dump[i]];
    try {
      drop_repeated_sockets(answer.sockets);
    } catch (...) {
      answer.broke_off = ENOMEM;  // it only allocates
    }
    try {
      answer.line_ends.reserve(answer.sockets.size());
      for (const SocketRecord& socket : answer.sockets) {
        append_netstat_line(answer.lines, socket);
        answer.line_ends.push_back(answer.lines.size());
      }
    } catch (...) {
      answer.broke_off = ENOMEM;
      answer.lines.resize(answer.line_ends.empty() ? 0 : answer.line_ends.back());
    }
  }
}

// Whether the descriptor limit leaves room for a netlink socket per dump
// beside the one open and those the owner walk needs; else the dumps are
// made one after another on that one.
bool room_for_a_socket_per_dump() {
  rlimit limit;
  constexpr rlim_t kPlenty = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kPlenty) return true;
  rlim_t open_now = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur; ++fd) {
    open_now += fcntl(static_cast<int>(fd), F_GETFD) != -1;
  }
  constexpr rlim_t kMoreSockets = kDumps.size() - 1, kForTheWalk = 4;
  return limit.rlim_cur >= open_now + kMoreSockets + kForTheWalk;
}

// One line for all tables that could not be read, so the answer is never
// mistaken for a complete one. Allocates nothing: memory may be short.
void report_unreadable_tables(const std::array<TableAnswer, kSocketTables.size()>& answers) {
  const TableAnswer* first = nullptr;
  const SocketTable* first_table = nullptr;
  for (size_t table = 0; table < answers.size(); ++table) {
    if (!answers[table].failed()) continue;
    std::printf("%s%s", first ? ", " : "cannot read the connection table (",
                kSocketTables[table].proc_path);
    if (!first) {
      first = &answers[table];
      first_table = &kSocketTables[table];
    }
  }
  if (!first) return;
  const bool read_failed = first->failure.has_value();
  std::printf("): netlink: %s; %s: %s\n",
              read_failed ? first->failure->netlink_error.c_str() : std::strerror(first->broke_off),
              first_table->proc_path, read_failed ? first->failure->proc_error.c_str() : "not tried");
}

// Under a limit on the address space (`ulimit -v`), each thread's own
// malloc arena, a reservation of 64 MB, and its stack, 8 MB, would take
// the room the tables need: the threads share one arena there, and start
// with small stacks, which is all they use.
void fit_threads_into_the_address_space() {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t small_stacks;
  if (pthread_attr_init(&small_stacks) != 0) return;
  constexpr size_t kStack = 256 * 1024;
  if (pthread_attr_setstacksize(&small_stacks, kStack) == 0) {
    pthread_setattr_default_np(&small_stacks);
  }
  pthread_attr_destroy(&small_stacks);
}

}  // namespace

int search_connection_table(int port) {
  fit_threads_into_the_address_space();
  // The tables are dumped side by side; only the sockets whose lines match
  // are kept, to be shown in listing order. Owners are looked for from the
  // first match on, while the rest of the table is still being read.
  std::array<TableAnswer, kSocketTables.size()> answers;
  std::optional<SocketOwners> owners;
  try {
    const std::string search_text = connection_search_text(port);
    owners.emplace();
    // Closed before the owners are asked for, so the walk may have their
    // descriptors.
    std::vector<TableReader> readers;
    readers.reserve(kDumps.size());
    // Where netlink is refused, each reader reads /proc instead, side by
    // side all the same.
    const auto out_of_descriptors = [](const TableReader& reader) {
      return reader.open_error() == EMFILE || reader.open_error() == ENFILE;
    };
    readers.emplace_back();
    if (!out_of_descriptors(readers.front()) && room_for_a_socket_per_dump()) {
      while (readers.size() < kDumps.size()) {
        readers.emplace_back();
        if (out_of_descriptors(readers.back())) {
          readers.pop_back();
          break;
        }
      }
    }
    // Each reader makes every n-th dump; each table is in one dump.
    run_side_by_side(readers.size(), [&](size_t reader) {
      for (size_t dump = reader; dump < kDumps.size(); dump += readers.size()) {
        read_tables(readers[reader], kDumps[dump], search_text, *owners, answers);
      }
    });
  } catch (...) {
    // Not even begun: every table is unread.
    for (TableAnswer& answer : answers) {
      if (!answer.failed() && answer.line_ends.empty()) answer.broke_off = ENOMEM;
    }
  }

  std::vector<std::string> pids;
  try {
    std::vector<std::uint64_t> inodes;
    for (const TableAnswer& answer : answers) {
      for (size_t line = 0; line < answer.line_ends.size(); ++line) {
        inodes.push_back(answer.sockets[line].inode);
      }
    }
    if (owners) pids = owners->column(inodes);
  } catch (...) {
    pids.clear();  // no holder known: "-", but for sockets no process holds
  }
  size_t shown = 0;
  for (const TableAnswer& answer : answers) {
    size_t start = 0;
    for (size_t line = 0; line < answer.line_ends.size(); ++line) {
      const size_t end = answer.line_ends[line];
      std::fwrite(answer.lines.data() + start, 1, end - start, stdout);
      std::fputs(shown < pids.size()               ? pids[shown].c_str()
                 : answer.sockets[line].inode == 0 ? "0"
                                                   : "-",
                 stdout);
      std::fputc('\n', stdout);
      ++shown;
      start = end;
    }
  }
  report_unreadable_tables(answers);
  std::fflush(stdout);

  if (shown > 0) return 0;
  for (const TableAnswer& answer : answers) {
    if (answer.failed()) return 2;
  }
  return 1;
}

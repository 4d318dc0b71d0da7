#include "table_dumps.h"

#include <algorithm>
#include <cerrno>

#include "line_matcher.h"
#include "repeated_sockets.h"
#include "side_by_side.h"
#include "socket_filter.h"

namespace {

// The dumps, as runs of kSocketTables: TCP's two tables in one, so the
// kernel passes over its TCP sockets once; each UDP table in its own.
struct Dump {
  size_t first, count;
};
constexpr std::array<Dump, 3> kDumps = {{{0, 2}, {2, 1}, {3, 1}}};

// Lists the tables of one dump into their answers. A failed allocation
// ends the tables like a failed read: what is known by then is kept.
void read_tables(TableReader& reader, const Dump& dump, const std::string& search_text,
                 Answers& answers, const std::function<void(std::uint64_t)>& matched) noexcept {
  try {
    std::array<TableListing, 2> listings;
    std::array<std::vector<unsigned char>, 2> filters;
    std::vector<LineMatcher> matchers(dump.count, LineMatcher(search_text));
    for (size_t i = 0; i < dump.count; ++i) {
      const SocketTable& table = kSocketTables[dump.first + i];
      filters[i] = search_text_filter(search_text, table.family);
      listings[i] = {&table,
                     [&, i](const SocketRecord& socket) {
                       if (matchers[i].matches(socket)) {
                         answers[dump.first + i].sockets.push_back(socket);
                         if (socket.inode != 0) matched(socket.inode);
                       }
                     },
                     filters[i], std::nullopt};
    }
    reader.list_together({listings.data(), dump.count});
    for (size_t i = 0; i < dump.count; ++i) {
      answers[dump.first + i].failure = std::move(listings[i].failure);
    }
  } catch (...) {  // std::bad_alloc: all that throws here
    for (size_t i = 0; i < dump.count; ++i) answers[dump.first + i].broke_off = ENOMEM;
  }
  for (size_t i = 0; i < dump.count; ++i) {
    try {
      drop_repeated_sockets(answers[dump.first + i].sockets);
    } catch (...) {
      answers[dump.first + i].broke_off = ENOMEM;
    }
  }
}

}  // namespace

// Dumps the tables side by side, a reader for each dump where descriptors
// allow: each may hold a netlink socket and a /proc listing at once.
long dump_descriptors(long free) { return 2 * std::clamp<long>(free / 2, 1, kDumps.size()); }

void dump_tables(const std::string& search_text, long free, Answers& answers,
                 const std::function<void(std::uint64_t)>& matched) {
  std::vector<TableReader> readers(dump_descriptors(free) / 2);
  run_side_by_side(readers.size(), [&](size_t reader) {
    for (size_t dump = reader; dump < kDumps.size(); dump += readers.size()) {
      read_tables(readers[reader], kDumps[dump], search_text, answers, matched);
    }
  });
}

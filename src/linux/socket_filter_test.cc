#include "socket_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection_search.h"
#include "line_matcher.h"
#include "netstat_line.h"
#include "network_namespace.h"
#include "posix/open_fd.h"
#include "socket_table.h"
#include "table_listing.h"

namespace {

// An address with its port, and the interface for a link-local one.
struct Endpoint {
  const char* address;
  std::uint16_t port;
};

socklen_t to_sockaddr(const Endpoint& endpoint, sockaddr_storage& storage) {
  storage = {};
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  if (inet_pton(AF_INET, endpoint.address, &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(endpoint.port);
    return sizeof in;
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(endpoint.port);
  EXPECT_EQ(inet_pton(AF_INET6, endpoint.address, &in6.sin6_addr), 1) << endpoint.address;
  if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr)) in6.sin6_scope_id = if_nametoindex("pcf0");
  return sizeof in6;
}

// A socket of `type` bound to `endpoint`; an IPv6 one on "::" takes IPv4
// connections too, which then show v4-mapped addresses.
OpenFd bound(int type, const Endpoint& endpoint, int family = 0) {
  sockaddr_storage address;
  const socklen_t length = to_sockaddr(endpoint, address);
  OpenFd fd(socket(family ? family : address.ss_family, type | SOCK_CLOEXEC, 0));
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0)
      << endpoint.address << " port " << endpoint.port << ": " << std::strerror(errno);
  return fd;
}

void connect_to(const OpenFd& fd, const Endpoint& endpoint) {
  sockaddr_storage address;
  const socklen_t length = to_sockaddr(endpoint, address);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length), 0)
      << endpoint.address << " port " << endpoint.port << ": " << std::strerror(errno);
}

// The lines of one table that match, as the program shows them but for
// the PIDs, and how many sockets the listing handed over.
struct Listing {
  std::vector<std::string> lines;
  size_t visited = 0;
};

Listing matching_lines(const SocketTable& table, const std::string& search_text,
                       const std::vector<unsigned char>& filter) {
  Listing listing;
  LineMatcher matcher(search_text);
  const auto failure = list_table(
      table,
      [&](const SocketRecord& socket) {
        ++listing.visited;
        if (matcher.matches(socket)) listing.lines.push_back(format_netstat_line(socket));
      },
      filter);
  EXPECT_FALSE(failure) << failure->netlink_error;
  return listing;
}

// A private table with sockets on many ports of many addresses: IPv4 on
// loopback and on a veth pair, IPv6 loopback, global and link-local, and
// v4-mapped, as listeners, connections, unconnected and connected UDP, and
// TIME_WAIT.
class KernelFilter : public testing::Test {
 protected:
  void SetUp() override {
    if (!enter_network_of_our_own()) GTEST_SKIP() << "needs a network namespace of its own";
    if (std::system("ip link add pcf0 type veth peer name pcf1 && ip link set pcf0 up &&"
                    " ip link set pcf1 up &&"
                    " ip -6 addr add fe80::80:443/64 dev pcf0 nodad &&"
                    " ip -6 addr add 2001:db8:80::8a2e:370:7334/64 dev pcf0 nodad &&"
                    " ip -6 addr add 2001:db8:1::1/64 dev pcf0 nodad &&"
                    " ip addr add 10.80.4.43/32 dev pcf0 && ip addr add 192.0.2.80/32 dev pcf0 &&"
                    " ip addr add 8.0.0.80/32 dev pcf0 && ip addr add 1.2.3.4/32 dev pcf0 &&"
                    " ip addr add 25.0.0.1/32 dev pcf0") != 0) {
      GTEST_SKIP() << "cannot make a veth pair with these addresses (ip, root)";
    }
    const char* const v4[] = {"127.0.0.1", "127.8.0.80", "10.80.4.43", "192.0.2.80",
                              "8.0.0.80",  "1.2.3.4",    "25.0.0.1"};
    const char* const v6[] = {"::1", "2001:db8:80::8a2e:370:7334", "2001:db8:1::1", "fe80::80:443"};
    const std::uint16_t ports[] = {1,    8,    9,    10,    80,    127,  370,  443,
                                   800,  809,  4430, 6553,  7334,  8000, 8080, 8099,
                                   8100, 2001, 1234, 12345, 61999, 65535};
    std::vector<const char*> addresses(std::begin(v4), std::end(v4));
    addresses.insert(addresses.end(), std::begin(v6), std::end(v6));
    for (const char* address : addresses) {
      int listener_on_80 = -1;
      for (const std::uint16_t port : ports) {
        held_.push_back(bound(SOCK_DGRAM, {address, port}));
        held_.push_back(bound(SOCK_STREAM, {address, port}));
        listen(held_.back().get(), 16);
        if (port == 80) listener_on_80 = held_.back().get();
      }
      // Connections from a port of each kind to the listener on 443, to
      // 65535 from the other end, and a connected UDP socket.
      for (const std::uint16_t from : {std::uint16_t{5080}, std::uint16_t{44300}}) {
        held_.push_back(bound(SOCK_STREAM, {address, from}));
        connect_to(held_.back(), {address, static_cast<std::uint16_t>(from == 5080 ? 443 : 65535)});
      }
      held_.push_back(bound(SOCK_DGRAM, {address, 30080}));
      connect_to(held_.back(), {address, 8});
      // TIME_WAIT: the connecting end closes first, then the other.
      OpenFd closing = bound(SOCK_STREAM, {address, 20443});
      connect_to(closing, {address, 80});
      const OpenFd accepted(accept(listener_on_80, nullptr, nullptr));
      closing = OpenFd();
    }
    // A dual-stack listener: connections from IPv4 show as v4-mapped.
    held_.push_back(bound(SOCK_STREAM, {"::", 3000}, AF_INET6));
    listen(held_.back().get(), 64);
    held_.push_back(bound(SOCK_DGRAM, {"::", 3001}, AF_INET6));
    for (const char* address : v4) {
      for (const std::uint16_t from : {std::uint16_t{4001}, std::uint16_t{65000}}) {
        held_.push_back(bound(SOCK_STREAM, {address, from}));
        connect_to(held_.back(), {address, 3000});
      }
    }
    ASSERT_FALSE(HasFailure()) << "the table could not be built";
  }

  std::vector<OpenFd> held_;
};

// Search texts with digits that a port holds, that only an address's
// group holds ("2001", "370", "7334", "db8" past a colon), that the first
// number of a v4-mapped address holds ("1", "12", "19", "25"), that no
// socket can hold, and texts that are no number at all.
const char* const kSearchTexts[] = {
    ":0",    ":1",    ":8",          ":9",           ":10",    ":12",    ":19",
    ":25",   ":80",   ":127",        ":370",         ":443",   ":809",   ":2001",
    ":7334", ":8080", ":6553",       ":65535",       ":65536", ":99999", ":123456",
    ":-1",   ":-80",  ":2147483647", ":-2147483648", ":db8",   "0.0",    ":"};

TEST_F(KernelFilter, ListsTheSameLinesAsTheWholeTable) {
  for (const SocketTable& table : kSocketTables) {
    const size_t whole = matching_lines(table, ":", {}).visited;
    for (const char* text : kSearchTexts) {
      const auto filter = search_text_filter(text, table.family);
      const Listing unfiltered = matching_lines(table, text, {});
      const Listing filtered = matching_lines(table, text, filter);
      EXPECT_EQ(filtered.lines, unfiltered.lines) << table.proc_path << ", " << text;
      EXPECT_LE(filtered.visited, whole) << table.proc_path << ", " << text;
    }
    // The kernel took the program: it left sockets out, or all of them.
    EXPECT_LT(matching_lines(table, ":65535", search_text_filter(":65535", table.family)).visited,
              whole / 4)
        << table.proc_path;
    EXPECT_EQ(matching_lines(table, ":-1", search_text_filter(":-1", table.family)).visited, 0u)
        << table.proc_path;
  }
}

TEST_F(KernelFilter, PassesExactlyTheIpv4SocketsWithAPortThatMatches) {
  // An IPv4 TCP line holds a colon only before its two ports.
  for (const char* text : kSearchTexts) {
    const Listing filtered =
        matching_lines(kSocketTables[0], text, search_text_filter(text, AF_INET));
    if (std::string_view(text).find_first_not_of(":0123456789-") != std::string_view::npos ||
        std::string_view(text) == ":") {
      continue;  // no program: the whole table
    }
    EXPECT_EQ(filtered.visited, filtered.lines.size()) << text;
  }
}

// TCP's two tables in one dump, which takes the IPv6 table's program.
std::array<Listing, 2> matching_tcp_lines(const std::string& search_text, bool filtered) {
  std::array<Listing, 2> listings;
  std::array<LineMatcher, 2> matchers = {LineMatcher(search_text), LineMatcher(search_text)};
  const std::vector<unsigned char> filter =
      filtered ? search_text_filter(search_text, AF_INET6) : std::vector<unsigned char>{};
  std::array<TableListing, 2> tables;
  for (size_t i = 0; i < 2; ++i) {
    tables[i].table = &kSocketTables[i];
    tables[i].filter = filter;
    tables[i].visit = [&, i](const SocketRecord& socket) {
      ++listings[i].visited;
      if (matchers[i].matches(socket)) listings[i].lines.push_back(format_netstat_line(socket));
    };
  }
  TableReader().list_together(tables);
  for (const TableListing& table : tables) EXPECT_FALSE(table.failure) << table.table->proc_path;
  return listings;
}

TEST_F(KernelFilter, OneDumpOfBothTcpFamiliesListsWhatOneEachDoes) {
  for (const char* text : kSearchTexts) {
    const auto together = matching_tcp_lines(text, true);
    EXPECT_EQ(together[0].lines, matching_lines(kSocketTables[0], text, {}).lines) << text;
    EXPECT_EQ(together[1].lines, matching_lines(kSocketTables[1], text, {}).lines) << text;
    EXPECT_EQ(matching_tcp_lines(text, false)[1].lines, together[1].lines) << text;
    // The IPv6 program passes IPv4 sockets as the IPv4 one does.
    EXPECT_EQ(together[0].visited,
              matching_lines(kSocketTables[0], text, search_text_filter(text, AF_INET)).visited)
        << text;
  }
  EXPECT_EQ(matching_tcp_lines(":-1", true)[0].visited + matching_tcp_lines(":-1", true)[1].visited,
            0u);
}

TEST_F(KernelFilter, ARefusedFilterListsTheWholeTable) {
  // The /proc listing hidden, so that the tables can only come from netlink.
  const std::string net = "/proc/" + std::to_string(getpid()) + "/net";
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", net.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
    GTEST_SKIP() << "cannot hide /proc/net here";
  }
  // An instruction the kernel does not know.
  const std::vector<unsigned char> refused = {0xee, 4, 8, 0};
  for (const SocketTable& table : kSocketTables) {
    EXPECT_EQ(matching_lines(table, ":80", refused).lines, matching_lines(table, ":80", {}).lines)
        << table.proc_path;
    EXPECT_EQ(matching_lines(table, ":", refused).visited, matching_lines(table, ":", {}).visited)
        << table.proc_path;
  }
  // And where TCP's two tables share a dump.
  std::array<TableListing, 2> tables;
  std::array<size_t, 2> visited{};
  for (size_t i = 0; i < 2; ++i) {
    tables[i] = {&kSocketTables[i], [&, i](const SocketRecord&) { ++visited[i]; }, refused, {}};
  }
  TableReader().list_together(tables);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(tables[i].failure);
    EXPECT_EQ(visited[i], matching_lines(kSocketTables[i], ":", {}).visited);
  }
}

TEST(SearchTextFilter, LeavesTextsThatAreNoNumberToTheLines) {
  for (const char* text : {"", ":", "80", ":8a", ": 80", "::"}) {
    EXPECT_TRUE(search_text_filter(text, AF_INET).empty()) << text;
    EXPECT_TRUE(search_text_filter(text, AF_INET6).empty()) << text;
  }
}

TEST(SearchTextFilter, IsShortForAFreePort) {
  // Five digits: ports only, one each side, in any family.
  for (const int family : {AF_INET, AF_INET6}) {
    EXPECT_EQ(search_text_filter(connection_search_text(61999), family).size(), 2 * 8 + 4u);
  }
}

}  // namespace

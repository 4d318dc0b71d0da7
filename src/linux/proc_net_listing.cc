#include "proc_net_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "posix/open_fd.h"

namespace {

std::string_view next_field(std::string_view& rest) {
  const size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

template <typename Number>
bool parse_whole(std::string_view text, Number& value, int base) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  return !text.empty() && error == std::errc{} && stop == end;
}

// "0100007F:0050": the address words as the kernel keeps them in memory,
// each printed as a native 32-bit number, then the port in host order.
bool parse_proc_endpoint(std::string_view text, int family, std::array<std::uint8_t, 16>& address,
                         std::uint16_t& port) {
  const size_t words = family == AF_INET ? 1 : 4;
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return false;
  for (size_t i = 0; i < words; ++i) {
    std::uint32_t word;
    if (!parse_whole(text.substr(i * 8, 8), word, 16)) return false;
    std::memcpy(address.data() + i * 4, &word, sizeof word);
  }
  return parse_whole(text.substr(words * 8 + 1), port, 16);
}

// One read of a /proc/net listing gives at most a page of whole lines, and
// each read after the first finds its place again by counting lines from the
// start: a socket that closes meanwhile shifts the count, and the line at
// the break is lost. So each read asks for far more than a page, where stdio
// would ask for the file's 1 KiB block size and break four times as often.
constexpr size_t kListingReadSize = 64 * 1024;

// A kernel without IPv6 (booted with ipv6.disable=1) lists its IPv4
// tables alone: an IPv6 table missing beside them is empty, not unreadable.
bool missing_for_want_of_ipv6(const SocketTable& table) {
  if (table.family != AF_INET6) return false;
  const auto ipv4 =
      std::find_if(kSocketTables.begin(), kSocketTables.end(), [&](const SocketTable& other) {
        return other.transport == table.transport && other.family == AF_INET;
      });
  return ipv4 != kSocketTables.end() && access(ipv4->proc_path, F_OK) == 0;
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

std::optional<SocketRecord> parse_proc_net_line(std::string_view line, const SocketTable& table) {
  std::string_view rest = line;
  const std::string_view slot = next_field(rest);
  if (slot.empty() || slot.back() != ':') return std::nullopt;  // the heading

  SocketRecord record;
  record.transport = table.transport;
  record.family = table.family;
  const std::string_view local = next_field(rest);
  const std::string_view remote = next_field(rest);
  const std::string_view state = next_field(rest);
  for (int skipped = 0; skipped < 5; ++skipped) next_field(rest);  // queues .. timeout
  const std::string_view inode = next_field(rest);
  if (!parse_proc_endpoint(local, table.family, record.local_address, record.local_port) ||
      !parse_proc_endpoint(remote, table.family, record.remote_address, record.remote_port) ||
      !parse_whole(state, record.state, 16) || !parse_whole(inode, record.inode, 10)) {
    return std::nullopt;
  }
  return record;
}

// Empty, or why the listing could not be read.
std::string read_proc_listing(const SocketTable& table, const SocketVisitor& visit) {
  // Closed however this ends: the buffer and `visit` may throw.
  const OpenFd fd(open(table.proc_path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    return error == ENOENT && missing_for_want_of_ipv6(table) ? std::string{} : errno_text(error);
  }
  std::vector<char> buffer(kListingReadSize);
  size_t kept = 0;  // the start of a line that has not ended yet
  const auto visit_line = [&](const char* line, size_t length) {
    if (auto record = parse_proc_net_line({line, length}, table)) visit(*record);
  };
  int error = 0;
  for (;;) {
    if (buffer.size() - kept < kListingReadSize) buffer.resize(kept + kListingReadSize);
    const ssize_t got = read(fd.get(), buffer.data() + kept, buffer.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) error = errno;
      break;
    }
    const char* const end = buffer.data() + kept + got;
    const char* line = buffer.data();
    for (const char* newline; (newline = std::find(line, end, '\n')) != end; line = newline + 1) {
      visit_line(line, static_cast<size_t>(newline + 1 - line));
    }
    kept = static_cast<size_t>(end - line);
    std::memmove(buffer.data(), line, kept);
  }
  if (!error && kept > 0) visit_line(buffer.data(), kept);
  return error ? errno_text(error) : std::string{};
}

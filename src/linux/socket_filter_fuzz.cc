// Any socket and any search: the kernel would accept the filter program,
// and running it as the kernel does passes every socket whose line the
// matcher finds; an IPv4 socket exactly when a port starts with the digits,
// under the IPv4 program and the IPv6 one alike.
#include <linux/inet_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connection_search.h"
#include "fuzz_check.h"
#include "line_matcher.h"
#include "netstat_line.h"
#include "socket_filter.h"

namespace {

using Program = std::vector<unsigned char>;

// Copied out, since a byte vector promises no alignment for the struct. The caller makes sure that
// four bytes remain at `at`.
inet_diag_bc_op op_at(const Program& program, size_t at) {
  inet_diag_bc_op op;
  std::memcpy(&op, program.data() + at, sizeof op);
  return op;
}

bool is_condition(unsigned char code) {
  return code == INET_DIAG_BC_S_COND || code == INET_DIAG_BC_D_COND;
}

bool is_port_test(unsigned char code) {
  return code == INET_DIAG_BC_S_GE || code == INET_DIAG_BC_S_LE || code == INET_DIAG_BC_D_GE ||
         code == INET_DIAG_BC_D_LE || code == INET_DIAG_BC_S_EQ || code == INET_DIAG_BC_D_EQ;
}

// Whether `rest` bytes before the end is an instruction boundary on the
// path of `yes` steps.
bool on_the_path(const Program& program, long rest) {
  // Positions are counted as bytes still left. Steps of 8, 4 and 8 through a 20-byte program leave
  // 20, 12, 8 and 0, so a `rest` of 12 is on the path, while 16 is overshot by the first step and
  // refused.
  long left = static_cast<long>(program.size());
  size_t at = 0;
  while (left >= 0) {
    if (rest > left) return false;
    if (rest == left) return true;
    const inet_diag_bc_op op = op_at(program, at);
    // A step of zero would keep this loop in place for ever.
    if (op.yes < 4 || op.yes % 4) return false;
    left -= op.yes;
    at += op.yes;
  }
  return false;
}

// The kernel's check of a program before a dump, for the instructions used.
bool kernel_accepts(const Program& program) {
  if (program.size() < sizeof(inet_diag_bc_op)) return false;
  long left = static_cast<long>(program.size());
  size_t at = 0;
  while (left > 0) {
    if (left < 4) return false;
    const inet_diag_bc_op op = op_at(program, at);
    // The size of the instruction with its operands: 4 for a jump, 8 for a port test, 28 for an
    // IPv6 address condition (4 + 8 + 16). Neither `yes` nor `no` may land inside it.
    long least = 4;
    if (is_condition(op.code)) {
      inet_diag_hostcond host;
      if (left < 4 + static_cast<long>(sizeof host)) return false;
      std::memcpy(&host, program.data() + at + 4, sizeof host);
      const long bytes = host.family == AF_INET ? 4 : host.family == AF_INET6 ? 16 : 0;
      least = 4 + sizeof host + bytes;
      if (left < least || host.prefix_len > bytes * 8) return false;
    } else if (is_port_test(op.code)) {
      least = 8;
      if (left < least) return false;
    } else if (op.code != INET_DIAG_BC_JMP && op.code != INET_DIAG_BC_NOP) {
      return false;
    }
    if (op.code != INET_DIAG_BC_NOP) {
      // A `no` equal to `left` lands on the end and passes the socket; `left + 4` lands just past
      // it and rejects the socket. Only a target inside the program has to be an instruction
      // boundary.
      if (op.no < least || op.no > left + 4 || op.no % 4) return false;
      if (op.no < left && !on_the_path(program, left - op.no)) return false;
    }
    if (op.yes < least || op.yes > left + 4 || op.yes % 4) return false;
    at += op.yes;
    left -= op.yes;
  }
  // A last `yes` of `left + 4` gets through the range check but leaves -4 here, so the walk must
  // finish exactly on the end.
  return left == 0;
}

bool prefix_matches(const std::uint8_t* address, const std::uint8_t* prefix, int bits) {
  const int bytes = bits / 8, rest = bits % 8;
  if (std::memcmp(address, prefix, bytes) != 0) return false;
  // Returning here also keeps a 128-bit prefix from reading a seventeenth byte.
  if (rest == 0) return true;
  // The low byte of the mask keeps the top `rest` bits: for 3 it is 0xe0. The bits above it meet
  // only zeros, as the XOR of two bytes fits in eight bits.
  const int mask = 0xff00 >> rest;
  return ((address[bytes] ^ prefix[bytes]) & mask) == 0;
}

// Runs the program on one socket as the kernel does.
bool kernel_passes(const Program& program, const SocketRecord& socket) {
  long left = static_cast<long>(program.size());
  size_t at = 0;
  while (left > 0) {
    const inet_diag_bc_op op = op_at(program, at);
    // A port test is followed by four more bytes whose `no` carries the port, so it must be read
    // before either step is taken.
    const unsigned short operand = is_port_test(op.code) ? op_at(program, at + 4).no : 0;
    bool holds = true;
    switch (op.code) {
      case INET_DIAG_BC_NOP:
        break;
      case INET_DIAG_BC_JMP:
        // Not holding makes the step below take `no`, which is where a jump keeps its distance.
        holds = false;
        break;
      case INET_DIAG_BC_S_GE:
        holds = socket.local_port >= operand;
        break;
      case INET_DIAG_BC_S_LE:
        holds = socket.local_port <= operand;
        break;
      case INET_DIAG_BC_D_GE:
        holds = socket.remote_port >= operand;
        break;
      case INET_DIAG_BC_D_LE:
        holds = socket.remote_port <= operand;
        break;
      case INET_DIAG_BC_S_EQ:
        holds = socket.local_port == operand;
        break;
      case INET_DIAG_BC_D_EQ:
        holds = socket.remote_port == operand;
        break;
      case INET_DIAG_BC_S_COND:
      case INET_DIAG_BC_D_COND: {
        const bool local = op.code == INET_DIAG_BC_S_COND;
        inet_diag_hostcond host;
        std::memcpy(&host, program.data() + at + 4, sizeof host);
        const std::uint8_t* prefix = program.data() + at + 4 + sizeof host;
        const std::uint8_t* address =
            local ? socket.local_address.data() : socket.remote_address.data();
        if (host.port != -1 && host.port != (local ? socket.local_port : socket.remote_port)) {
          holds = false;
        } else if (host.family != AF_UNSPEC && host.family != socket.family) {
          // An IPv4 condition also fits a v4-mapped IPv6 socket, compared by its last four bytes.
          // An IPv6 condition never fits an IPv4 socket, even with a prefix of no bits, which is
          // what leaves such sockets to the port tests.
          static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
          holds = socket.family == AF_INET6 && host.family == AF_INET &&
                  std::memcmp(address, mapped, 12) == 0 &&
                  prefix_matches(address + 12, prefix, host.prefix_len);
        } else {
          holds = host.prefix_len == 0 || prefix_matches(address, prefix, host.prefix_len);
        }
        break;
      }
      default:
        FUZZ_CHECK(!"an instruction the filter never writes");
    }
    const long step = holds ? op.yes : op.no;
    left -= step;
    at += step;
  }
  // A rejecting step ends at -4, four bytes past the end, and so differs from a pass.
  return left == 0;
}

// Compares decimal text: "80" starts 80, 803 and 8080, but not 180.
bool port_starts_with(std::uint16_t port, const std::string& digits) {
  return std::to_string(port).rfind(digits, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // The port asked about, then one socket.
  std::uint8_t bytes[4 + 1 + 16 + 16 + 2 + 2 + 1] = {};
  // A short input leaves the remaining bytes zero and a long one is cut off, so every input
  // describes a complete socket.
  std::memcpy(bytes, data, std::min(size, sizeof bytes));
  std::int32_t port;
  // Numbers that are not negative fold into 0 to 69999, so some lie above 65535, the highest port;
  // negative ones go through as they are.
  std::memcpy(&port, bytes, sizeof port);
  // Mostly short numbers, which match most.
  const std::string search_text = connection_search_text(port < 0 ? port : port % 70000);
  SocketRecord socket;
  // Each low bit makes one choice, and bit 4 wins over bit 8. A kind of 6, for example, is TCP
  // over IPv6 with v4-mapped addresses.
  const std::uint8_t kind = bytes[4];
  socket.transport = kind & 1 ? Transport::udp : Transport::tcp;
  socket.family = kind & 2 ? AF_INET6 : AF_INET;
  std::memcpy(socket.local_address.data(), bytes + 5, 16);
  std::memcpy(socket.remote_address.data(), bytes + 21, 16);
  if (socket.family == AF_INET) {
    std::fill(socket.local_address.begin() + 4, socket.local_address.end(), 0);
    std::fill(socket.remote_address.begin() + 4, socket.remote_address.end(), 0);
  } else if (kind & 4) {  // v4-mapped
    for (auto* address : {&socket.local_address, &socket.remote_address}) {
      std::fill(address->begin(), address->begin() + 10, 0);
      (*address)[10] = (*address)[11] = 0xff;
    }
  } else if (kind & 8) {  // few groups, so that some are short or zero
    for (auto* address : {&socket.local_address, &socket.remote_address}) {
      // Only the last four bytes stay as given, which brings "::" and "::1", the addresses the
      // filter treats apart, within easy reach.
      std::fill(address->begin(), address->begin() + 12, 0);
    }
  }
  std::memcpy(&socket.local_port, bytes + 37, 2);
  std::memcpy(&socket.remote_port, bytes + 39, 2);
  socket.state = bytes[41] % 13;

  const Program program = search_text_filter(search_text, socket.family);
  FUZZ_CHECK(!program.empty());  // a number always has one
  // Checked before the run, which relies on steps that move forward and on operands that lie
  // inside the program.
  FUZZ_CHECK(kernel_accepts(program));
  const bool passes = kernel_passes(program, socket);
  // One direction only: the filter may pass a socket whose line does not match, but must not drop
  // one whose line does.
  if (LineMatcher(search_text).matches(socket)) FUZZ_CHECK(passes);
  if (socket.family == AF_INET) {
    const std::string digits = search_text.substr(1);
    // The digits come after the colon. A minus sign there can start no port, so the program must
    // then reject every IPv4 socket.
    const bool by_port = digits[0] != '-' && (port_starts_with(socket.local_port, digits) ||
                                              port_starts_with(socket.remote_port, digits));
    FUZZ_CHECK(passes == by_port);
    FUZZ_CHECK(kernel_passes(search_text_filter(search_text, AF_INET6), socket) == by_port);
  }
  return 0;
}

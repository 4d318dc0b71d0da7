#include "socket_filter.h"

#include <linux/inet_diag.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "decimal_prefixes.h"

namespace {

// One instruction and its operand. The kernel runs a program from its start:
// each instruction goes on by `yes` bytes when its condition holds and by
// `no` bytes when not, and the socket passes when that lands exactly on the
// end. The kernel walks the `yes` steps to check every instruction and
// every `no` target, so each `yes` is the next instruction; a jump
// (INET_DIAG_BC_JMP) always takes its `no`.
struct Condition {
  std::vector<unsigned char> bytes;  // the instruction's `yes` and `no` are set when laid out
  bool negated = false;              // holds when the kernel's condition does not
};

// The conditions that must all hold.
using Clause = std::vector<Condition>;

constexpr size_t kJumpSize = sizeof(inet_diag_bc_op);

enum class Side { local, remote };

void put_instruction(std::vector<unsigned char>& program, size_t at, unsigned char code, size_t yes,
                     size_t no) {
  const inet_diag_bc_op op{code, static_cast<unsigned char>(yes), static_cast<unsigned short>(no)};
  std::memcpy(program.data() + at, &op, sizeof op);
}

Condition port_condition(unsigned char code, std::uint16_t port) {
  // The port travels in the `no` of a second instruction.
  const inet_diag_bc_op ops[2] = {{code, 0, 0}, {0, 0, port}};
  Condition condition;
  condition.bytes.resize(sizeof ops);
  std::memcpy(condition.bytes.data(), ops, sizeof ops);
  return condition;
}

// The side's port lies in [low, high].
Clause port_between(Side side, std::uint32_t low, std::uint32_t high) {
  const bool local = side == Side::local;
  const auto port = [](std::uint32_t value) { return static_cast<std::uint16_t>(value); };
  if (low == high)
    return {port_condition(local ? INET_DIAG_BC_S_EQ : INET_DIAG_BC_D_EQ, port(low))};
  return {port_condition(local ? INET_DIAG_BC_S_GE : INET_DIAG_BC_D_GE, port(low)),
          port_condition(local ? INET_DIAG_BC_S_LE : INET_DIAG_BC_D_LE, port(high))};
}

// The side's IPv6 address starts with the first `bits` of `prefix`.
Condition address_in(Side side, const std::array<std::uint8_t, 16>& prefix, int bits,
                     bool negated = false) {
  const inet_diag_bc_op op{
      static_cast<unsigned char>(side == Side::local ? INET_DIAG_BC_S_COND : INET_DIAG_BC_D_COND),
      0, 0};
  const inet_diag_hostcond host{AF_INET6, static_cast<std::uint8_t>(bits), -1};
  Condition condition;
  condition.bytes.resize(sizeof op + sizeof host + prefix.size());
  std::memcpy(condition.bytes.data(), &op, sizeof op);
  std::memcpy(condition.bytes.data() + sizeof op, &host, sizeof host);
  std::memcpy(condition.bytes.data() + sizeof op + sizeof host, prefix.data(), prefix.size());
  condition.negated = negated;
  return condition;
}

// The v4-mapped addresses ::ffff:a.b.c.d, which an IPv6 line writes with
// their IPv4 text, whose first number `a` lies in [low, high]: as prefixes
// of whole aligned blocks.
void add_mapped_blocks(std::vector<Clause>& clauses, Side side, std::uint32_t low,
                       std::uint32_t high) {
  while (low <= high) {
    int bits = 0;  // the block is 2^bits values of `a`
    while (bits < 8 && low % (2u << bits) == 0 && low + (2u << bits) - 1 <= high) ++bits;
    std::array<std::uint8_t, 16> prefix{};
    prefix[10] = prefix[11] = 0xff;
    prefix[12] = static_cast<std::uint8_t>(low);
    clauses.push_back({address_in(side, prefix, 104 - bits)});
    low += 1u << bits;
  }
}

void add_side(std::vector<Clause>& clauses, Side side, std::string_view digits, int family) {
  for (const auto& range : numbers_starting_with(digits, 65535)) {
    clauses.push_back(port_between(side, range[0], range[1]));
  }
  // After a colon inside an IPv6 address come at most four hex digits or an
  // IPv4 address's first number, never with a leading zero.
  if (family != AF_INET6 || digits.size() > 4 || (digits[0] == '0' && digits.size() > 1)) return;
  for (const auto& range : numbers_starting_with(digits, 255))
    add_mapped_blocks(clauses, side, range[0], range[1]);
  // Any other address may hold the digits, but for these three: "::" has
  // none, "::1" only the 1, and the v4-mapped ones were decided above.
  std::array<std::uint8_t, 16> mapped{}, unspecified{}, loopback{};
  mapped[10] = mapped[11] = 0xff;
  loopback[15] = 1;
  // The first condition, of no bits but the family's, leaves IPv4 sockets
  // to the ports, so that one program may serve a dump of both families.
  Clause others = {address_in(side, unspecified, 0), address_in(side, mapped, 96, true),
                   address_in(side, unspecified, 128, true)};
  if (digits != "1") others.push_back(address_in(side, loopback, 128, true));
  clauses.push_back(std::move(others));
}

size_t clause_size(const Clause& clause) {
  size_t size = 0;
  for (const Condition& condition : clause) {
    size += condition.bytes.size() + (condition.negated ? kJumpSize : 0);
  }
  return size;
}

// The program that passes a socket when every condition of any clause holds;
// it passes none without clauses.
std::vector<unsigned char> assemble(const std::vector<Clause>& clauses) {
  if (clauses.empty()) {
    // A jump past the end.
    std::vector<unsigned char> program(kJumpSize);
    put_instruction(program, 0, INET_DIAG_BC_JMP, kJumpSize, 2 * kJumpSize);
    return program;
  }
  // Each clause ends in a jump to the end, where the socket passes, but the
  // last, which is there already. A failed condition goes on to the next
  // clause; in the last, past the end.
  std::vector<size_t> starts;
  size_t total = 0;
  for (size_t i = 0; i < clauses.size(); ++i) {
    starts.push_back(total);
    total += clause_size(clauses[i]) + (i + 1 < clauses.size() ? kJumpSize : 0);
  }
  // The `no` of an instruction has 16 bits.
  if (total + kJumpSize > std::numeric_limits<unsigned short>::max()) return {};
  std::vector<unsigned char> program(total);
  for (size_t i = 0; i < clauses.size(); ++i) {
    const size_t next = i + 1 < clauses.size() ? starts[i + 1] : total + kJumpSize;
    size_t at = starts[i];
    for (const Condition& condition : clauses[i]) {
      const size_t size = condition.bytes.size();
      std::memcpy(program.data() + at, condition.bytes.data(), size);
      if (!condition.negated) {
        put_instruction(program, at, condition.bytes[0], size, next - at);
      } else {
        // Holds: on to a jump to the next clause; else over it.
        put_instruction(program, at, condition.bytes[0], size, size + kJumpSize);
        put_instruction(program, at + size, INET_DIAG_BC_JMP, kJumpSize, next - (at + size));
        at += kJumpSize;
      }
      at += size;
    }
    if (i + 1 < clauses.size())
      put_instruction(program, at, INET_DIAG_BC_JMP, kJumpSize, total - at);
  }
  return program;
}

}  // namespace

std::vector<unsigned char> search_text_filter(std::string_view search_text, int family) {
  if (search_text.size() < 2 || search_text[0] != ':') return {};
  // A colon is never followed by a minus sign in a line.
  if (search_text[1] == '-') return assemble({});
  const std::string_view digits = search_text.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {};
  }
  std::vector<Clause> clauses;
  add_side(clauses, Side::local, digits, family);
  add_side(clauses, Side::remote, digits, family);
  return assemble(clauses);
}

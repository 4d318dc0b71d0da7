#include "number_reader.h"

#include <climits>
#include <cstdint>

#include "console.h"

namespace {

bool is_c_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

int read_decimal_int(std::FILE* in, int fallback) {
  int c = next_input_char(in);
  while (is_c_space(c)) c = next_input_char(in);

  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = next_input_char(in);
  }
  if (!is_digit(c)) {
    if (c != EOF) std::ungetc(c, in);
    return fallback;
  }

  // Accumulate the magnitude, clamped just past INT_MAX so that INT_MIN still
  // fits and longer inputs cannot overflow.
  const std::int64_t limit = std::int64_t{INT_MAX} + 1;
  std::int64_t magnitude = 0;
  for (; is_digit(c); c = next_input_char(in)) {
    if (magnitude < limit) magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) magnitude = limit;
  }
  if (c != EOF) std::ungetc(c, in);

  if (negative) return static_cast<int>(-magnitude);  // -limit is INT_MIN
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

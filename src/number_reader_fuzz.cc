// Any bytes on standard input: the reader agrees with scanf("%d") wherever
// scanf is defined, saturates where it is not, and leaves unread exactly what
// follows the number.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "number_reader.h"

namespace {

bool is_c_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  constexpr int kFallback = 0x5EED;
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;  // fmemopen refuses an empty buffer on some libcs
  const int value = read_decimal_int(in, kFallback);
  std::string unread;
  for (int c; (c = std::getc(in)) != EOF;) unread.push_back(static_cast<char>(c));
  std::fclose(in);

  // Where the number starts and ends.
  size_t at = 0;
  while (at < size && is_c_space(data[at])) ++at;
  const bool negative = at < size && data[at] == '-';
  if (at < size && (data[at] == '+' || data[at] == '-')) ++at;
  const size_t digits_start = at;
  while (at < size && is_digit(data[at])) ++at;
  const size_t digit_count = at - digits_start;

  if (digit_count == 0) {
    FUZZ_CHECK(value == kFallback);
    // Only the sign, if any, is taken; the character after it stays.
    const size_t taken = digits_start;
    FUZZ_CHECK(unread == std::string(reinterpret_cast<const char*>(data) + taken, size - taken));
    return 0;
  }
  FUZZ_CHECK(unread == std::string(reinterpret_cast<const char*>(data) + at, size - at));

  size_t significant = digits_start;
  while (significant + 1 < at && data[significant] == '0') ++significant;
  if (at - significant <= 9) {
    // Within range: scanf itself is the reference.
    const std::string text(reinterpret_cast<const char*>(data), at);
    int expected = 0;
    int consumed = 0;
    FUZZ_CHECK(std::sscanf(text.c_str(), "%d%n", &expected, &consumed) == 1);
    FUZZ_CHECK(value == expected);
    FUZZ_CHECK(static_cast<size_t>(consumed) == at);
  } else {
    // Ten or more significant digits: only 1000000000..2147483648 fit.
    std::int64_t magnitude = 0;
    for (size_t i = significant; i < at && magnitude <= INT64_C(1) << 32; ++i) {
      magnitude = magnitude * 10 + (data[i] - '0');
    }
    const std::int64_t signed_value = negative ? -magnitude : magnitude;
    const std::int64_t clamped =
        signed_value < INT_MIN ? INT_MIN : (signed_value > INT_MAX ? INT_MAX : signed_value);
    FUZZ_CHECK(value == clamped);
  }
  return 0;
}

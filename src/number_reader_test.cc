/*
 * Checks read_decimal_int for both the value it returns and the character it leaves in the stream.
 * A table of inputs runs through one parameterized test with a fallback of 0; two separate tests
 * cover a distinct fallback and very long input.
 */
#include "number_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "captured_file.h"

namespace {

struct ReadCase {
  std::string input;
  int expected;
  // The first character the reader must leave for whoever reads next
  // (EOF when it may take everything).
  int next;
};

// GoogleTest finds this by argument-dependent lookup; the input is printed escaped, so line breaks
// stay visible in failures.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class ReadDecimalInt : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadDecimalInt, ReadsLikeScanfAndSaturates) {
  const ReadCase& c = GetParam();
  CapturedFile in;
  in.reset_to(c.input);
  EXPECT_EQ(read_decimal_int(in.get(), 0), c.expected);
  EXPECT_EQ(std::getc(in.get()), c.next);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDecimalInt,
    testing::Values(ReadCase{"555\n", 555, '\n'}, ReadCase{"  \t\r\n\v\f 80", 80, EOF},
                    ReadCase{"8080 443\n", 8080, ' '},  // only one number is read
                    ReadCase{"12abc", 12, 'a'}, ReadCase{"+7", 7, EOF}, ReadCase{"-5\n", -5, '\n'},
                    ReadCase{"007", 7, EOF}, ReadCase{"2147483647", INT_MAX, EOF},
                    ReadCase{"-2147483648", INT_MIN, EOF}, ReadCase{"2147483648", INT_MAX, EOF},
                    ReadCase{"-2147483649", INT_MIN, EOF},
                    ReadCase{"99999999999999999999999999999999 1", INT_MAX, ' '},
                    ReadCase{"-99999999999999999999999999999999", INT_MIN, EOF},
                    ReadCase{"abc", 0, 'a'}, ReadCase{"", 0, EOF}, ReadCase{" \n ", 0, EOF},
                    ReadCase{"-", 0, EOF}, ReadCase{"+x", 0, 'x'}, ReadCase{"- 5", 0, ' '},
                    ReadCase{"0x1A", 0, 'x'}));

// A fallback of 1234 cannot be mistaken for a parsed zero, as the table's fallback of 0 could.
TEST(ReadDecimalInt, KeepsTheFallbackWhenNoDigitComes) {
  CapturedFile in;
  in.reset_to("port");
  EXPECT_EQ(read_decimal_int(in.get(), 1234), 1234);
}

TEST(ReadDecimalInt, SaturatesAMillionDigits) {
  CapturedFile in;
  // The line break shows that digits are still consumed to the end after the value has saturated.
  in.reset_to(std::string(1'000'000, '9') + "\n");
  EXPECT_EQ(read_decimal_int(in.get(), 0), INT_MAX);
  EXPECT_EQ(std::getc(in.get()), '\n');
}

}  // namespace

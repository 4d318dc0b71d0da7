/*
 * Scales the digits' value by successive powers of ten, yielding one ascending range per count of
 * added digits.
 */
#include "decimal_prefixes.h"

#include <algorithm>
#include <string>

std::vector<std::array<std::uint32_t, 2>> numbers_starting_with(std::string_view digits,
                                                                std::uint32_t highest) {
  std::vector<std::array<std::uint32_t, 2>> ranges;
  if (digits.empty() || digits.size() > std::to_string(highest).size()) return ranges;
  const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(std::string(digits)));
  // A zero value would never end the loop below, so it returns here.
  if (digits[0] == '0') {
    if (digits.size() == 1) ranges.push_back({0, 0});
    return ranges;
  }
  // 6 up to 65535 gives 6-6, 60-69, 600-699, 6000-6999 and 60000-65535, the last cut by the min.
  for (std::uint64_t scale = 1; value * scale <= highest; scale *= 10) {
    ranges.push_back(
        {static_cast<std::uint32_t>(value * scale),
         static_cast<std::uint32_t>(std::min<std::uint64_t>((value + 1) * scale - 1, highest))});
  }
  return ranges;
}

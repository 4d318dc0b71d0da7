#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

// The numbers up to `highest` whose decimal text starts with `digits`, as
// closed ranges: `digits` plus k more digits lies in
// [value * 10^k, (value + 1) * 10^k). Only 0 itself starts with a 0. The
// line matcher tests ports by them, and the kernel filter passes them.
std::vector<std::array<std::uint32_t, 2>> numbers_starting_with(std::string_view digits,
                                                                std::uint32_t highest);

// Natural-order comparison of names: runs of ASCII digits compare as
// numbers, so "file2" sorts before "file10".
//
//   std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return natural::Compare(a, b) < 0; });
//
// Compare puts a name before the longer names that begin with it
// ("app.log" < "app.log.1"); CompareStemLast puts it after them, the order of
// a log file and its rotated generations ("app.log.1" < "app.log"). Both
// return -1, 0 or 1 and are pure functions.
#pragma once

#include <string_view>

namespace quorvand::core::natural {

int Compare(std::string_view a, std::string_view b);
int CompareStemLast(std::string_view a, std::string_view b);

// Both operations; stem_last selects CompareStemLast's rule for a text that
// runs out first.
int compareNames(std::string_view a, std::string_view b, bool stem_last);

// Two runs of digits as numbers: fewer digits after leading zeros is
// smaller; equal values put the run with more leading zeros first.
int compareNumber(std::string_view a, std::string_view b);

}  // namespace quorvand::core::natural

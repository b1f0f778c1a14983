/*
 * Walks both names from the left, taking a whole digit run or a single byte at a time, until a
 * pair differs or a name runs out; the two public functions differ only in how they decide that
 * last case.
 */
#include "core/natural/natural.h"

namespace quorvand::core::natural {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t digitRun(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  return n;
}

std::string_view trimZeros(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  return s.substr(i);
}

}  // namespace

int compareNumber(std::string_view a, std::string_view b) {
  std::string_view ta = trimZeros(a), tb = trimZeros(b);
  // Without leading zeros the longer run is the larger number and equal lengths compare as text,
  // so nothing is converted and long runs cannot overflow.
  if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
  if (int c = ta.compare(tb); c != 0) return c < 0 ? -1 : 1;
  if (a.size() != b.size()) return a.size() > b.size() ? -1 : 1;
  return 0;
}

int compareNames(std::string_view a, std::string_view b, bool stem_last) {
  while (!a.empty() && !b.empty()) {
    if (isDigit(a[0]) && isDigit(b[0])) {
      size_t na = digitRun(a), nb = digitRun(b);
      if (int c = compareNumber(a.substr(0, na), b.substr(0, nb)); c != 0) return c;
      a.remove_prefix(na);
      b.remove_prefix(nb);
      continue;
    }
    // The casts keep bytes above 0x7f after ASCII where char is signed.
    if (a[0] != b[0]) return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]) ? -1 : 1;
    a.remove_prefix(1);
    b.remove_prefix(1);
  }
  if (a.size() == b.size()) return 0;
  const int shorter_first = a.size() < b.size() ? -1 : 1;
  return stem_last ? -shorter_first : shorter_first;
}

int Compare(std::string_view a, std::string_view b) { return compareNames(a, b, false); }
int CompareStemLast(std::string_view a, std::string_view b) { return compareNames(a, b, true); }

}  // namespace quorvand::core::natural

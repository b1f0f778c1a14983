#include "core/regexpx/search.h"

#include <re2/re2.h>

namespace quorvand::core::regexpx {
namespace {

// Whether src may hold an assertion about the text around a match: "^" or
// "$" outside a class, or \b \B \A \z. A \Q literal counts as one (its
// bytes are not read), and so does anything the scan reads less exactly
// than RE2 does: it only ever says yes too often.
bool mayAssertContext(std::string_view src) {
  bool inClass = false;
  for (size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '\\') {
      if (i + 1 >= src.size()) return true;
      const char next = src[i + 1];
      if (next == 'b' || next == 'B' || next == 'A' || next == 'z' || next == 'Q') return true;
      ++i;
      continue;
    }
    if (inClass) {
      if (c == ']') inClass = false;
      continue;
    }
    if (c == '[') {
      inClass = true;
      // A "]" first in the class (after a negating "^") is a member.
      if (i + 1 < src.size() && src[i + 1] == '^') ++i;
      if (i + 1 < src.size() && src[i + 1] == ']') ++i;
      continue;
    }
    if (c == '^' || c == '$') return true;
  }
  return false;
}

}  // namespace

std::string RequiredPrefix(const re2::RE2& re) {
  if (!re.ok() || mayAssertContext(re.pattern())) return {};
  // Every match, taken as a text of its own, lies between min and max, so
  // it begins with what the two have in common. Without assertions a match
  // inside a longer text is one of those.
  std::string min, max;
  if (!re.PossibleMatchRange(&min, &max, 32)) return {};
  size_t n = 0;
  while (n < min.size() && n < max.size() && min[n] == max[n]) ++n;
  min.resize(n);
  return min;
}

RepeatMatcher::RepeatMatcher(Regexp re) : re_(std::move(re)) {
  if (re_.IsNull() || !re_.RE2().ok()) return;
  // A match [s, e) depends on the bytes before e only when no assertion
  // looks past it; "^" at the very start looks at nothing but the start of
  // the text, which every text has.
  const std::string& src = re_.RE2().pattern();
  remembers_ = src.starts_with('^') && !mayAssertContext(std::string_view(src).substr(1));
}

bool RepeatMatcher::Match(std::string_view text) {
  if (!remembers_) return re_.Match(text);
  if (found_ && text.starts_with(last_)) return true;
  re2::StringPiece m;
  if (!re_.RE2().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, &m, 1))
    return false;
  last_.assign(text.data(), static_cast<size_t>(m.data() + m.size() - text.data()));
  found_ = true;
  return true;
}

}  // namespace quorvand::core::regexpx

#include "core/regexpx/regexpx.h"

#include <re2/re2.h>

#include <vector>

namespace quorvand::core::regexpx {
namespace {

RE2::Options options() {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_longest_match(false);
  return o;
}

// The wording of the parse errors as operators know them from the agent's
// other tools: "error parsing regexp: <what>: `<where>`".
std::string errorText(const re2::RE2& re) {
  const char* what = nullptr;
  switch (re.error_code()) {
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorPatternTooLarge: what = "expression too large"; break;
    default: break;
  }
  if (what == nullptr) return "error parsing regexp: " + re.error();
  if (re.error_arg().empty()) return "error parsing regexp: " + std::string(what);
  return "error parsing regexp: " + std::string(what) + ": `" + re.error_arg() + "`";
}

Result<Regexp> compileMulti(std::vector<std::string> sources) {
  std::string joined;
  bool any = false;
  for (std::string& src : sources) {
    if (src.empty()) continue;
    if (openQuote(src)) src += "\\E";
    joined += any ? ")|(" : "(";
    joined += src;
    any = true;
  }
  if (!any) return Regexp();
  joined += ")";
  return Compile(joined);
}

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

bool openQuote(std::string_view src) {
  bool quoted = false;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] != '\\' || i + 1 >= src.size()) continue;
    const char next = src[i + 1];
    if (!quoted && next == 'Q') quoted = true;
    else if (quoted && next == 'E') quoted = false;
    ++i;
  }
  return quoted;
}

Result<Regexp> Compile(std::string_view expr) {
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(expr.data(), expr.size()), options());
  if (!re->ok()) return Fail(errorText(*re));
  return Regexp(std::move(re));
}

bool Regexp::Match(std::string_view text) const {
  return re_ != nullptr &&
         re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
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

std::string Regexp::String() const { return re_ ? re_->pattern() : std::string(); }

int Regexp::NumSubexp() const { return re_ ? re_->NumberOfCapturingGroups() : 0; }

Result<void> Regexp::UnmarshalText(std::string_view text) {
  auto compiled = Compile(text);
  if (!compiled) return Fail(compiled.error());
  *this = std::move(*compiled);
  return Ok();
}

Result<Regexp> CompileMultiRegexp(const std::map<std::string, std::shared_ptr<const re2::RE2>>& exprs) {
  std::vector<std::string> sources;
  for (const auto& [name, re] : exprs) {
    if (re) sources.push_back(re->pattern());
  }
  return compileMulti(std::move(sources));
}

Result<Regexp> CompileMultiCoreRegexp(const std::map<std::string, Regexp>& exprs) {
  std::vector<std::string> sources;
  for (const auto& [name, re] : exprs) {
    if (re) sources.push_back(re.String());
  }
  return compileMulti(std::move(sources));
}

}  // namespace quorvand::core::regexpx

/*
 * Compiles RE2 expressions, matches text with them and joins several into one alternation.
 * Compiling goes through Compile, which turns RE2's error code into the message handed back, while
 * RE2's own logging is off. The two combining functions collect the sources of their non-null
 * entries in map order; a shared joiner then drops empty sources, closes open quoted literals and
 * compiles the result.
 */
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
  // A code without wording above falls back to RE2's own message.
  if (what == nullptr) return "error parsing regexp: " + re.error();
  if (re.error_arg().empty()) return "error parsing regexp: " + std::string(what);
  return "error parsing regexp: " + std::string(what) + ": `" + re.error_arg() + "`";
}

// Sources "a", "" and "\Qb" become "(a)|(\Qb\E)". The added groups shift capture numbers: "(x)y"
// and "z" give "((x)y)|(z)", where z is group 3.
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

}  // namespace

// Walks the text in backslash pairs: \Q opens only outside a literal and \E closes only inside
// one. A lone backslash at the end has no partner and changes nothing.
bool openQuote(std::string_view src) {
  bool quoted = false;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] != '\\' || i + 1 >= src.size()) continue;
    const char next = src[i + 1];
    if (!quoted && next == 'Q') quoted = true;
    else if (quoted && next == 'E') quoted = false;
    // Steps over the pair's second character, so that in \\Q the second backslash is not taken as
    // the start of \Q.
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
  // Asks for no submatches, so RE2 need only decide whether there is a match, not where it lies.
  return re_ != nullptr &&
         re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::string Regexp::String() const { return re_ ? re_->pattern() : std::string(); }

int Regexp::NumSubexp() const { return re_ ? re_->NumberOfCapturingGroups() : 0; }

Result<void> Regexp::UnmarshalText(std::string_view text) {
  // Compiled into a separate object and assigned only after success, which is what keeps the old
  // value on an error.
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
    // Tests for null, not for an empty source; a Regexp compiled from "" passes here and is
    // dropped by compileMulti.
    if (re) sources.push_back(re.String());
  }
  return compileMulti(std::move(sources));
}

}  // namespace quorvand::core::regexpx

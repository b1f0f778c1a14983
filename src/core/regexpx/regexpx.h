// Regular expressions that load from configuration text and combine into
// one alternation.
//
// A Regexp holds one compiled RE2 expression (RE2 syntax, leftmost-first
// matching, Perl and Unicode classes, "^" and "$" at the ends of the text
// only, no back-references or look-around), or nothing: a default Regexp is
// null, meaning "no expression set". Copies share the compiled expression,
// which is immutable and safe to use from any number of threads.
//
//   regexpx::Regexp re;
//   if (auto r = re.UnmarshalText("^kube-"); !r) return r.error();
//   if (re.Match(name)) ...
//   auto all = regexpx::CompileMultiCoreRegexp({{"a", re}, {"b", other}});
//
// Operations that this header does not wrap are reached through RE2()
// (include <re2/re2.h> for them).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace quorvand::core::regexpx {

class Regexp {
 public:
  // The null Regexp.
  Regexp() = default;
  explicit Regexp(std::shared_ptr<const re2::RE2> re) : re_(std::move(re)) {}

  bool IsNull() const { return re_ == nullptr; }
  explicit operator bool() const { return re_ != nullptr; }

  // The compiled expression; must not be called on a null Regexp.
  const re2::RE2& RE2() const { return *re_; }
  const std::shared_ptr<const re2::RE2>& Shared() const { return re_; }

  // True when the expression matches anywhere in text (a null Regexp
  // matches nothing).
  bool Match(std::string_view text) const;
  // The source text; empty for a null Regexp.
  std::string String() const;
  // Number of capture groups.
  int NumSubexp() const;

  // Compiles text into this Regexp. On a compile error the error is returned
  // and the Regexp keeps its previous value.
  Result<void> UnmarshalText(std::string_view text);
  // The source text exactly as given to UnmarshalText; empty when null.
  std::string MarshalText() const { return String(); }

 private:
  std::shared_ptr<const re2::RE2> re_;
};

// Compiles expr; errors read like "error parsing regexp: missing closing ):
// `(a`".
Result<Regexp> Compile(std::string_view expr);

// One expression "(src1)|(src2)|..." of the entries' sources in ascending
// name order, each a capture group; entries that are null or have an empty
// source are skipped. A \Q literal left open by a source is closed so that it
// cannot swallow the joining text. Nothing to combine gives a null Regexp
// and no error; a failed compile gives its error.
Result<Regexp> CompileMultiRegexp(const std::map<std::string, std::shared_ptr<const re2::RE2>>& exprs);
Result<Regexp> CompileMultiCoreRegexp(const std::map<std::string, Regexp>& exprs);

// True when src leaves a \Q quoted literal open (backslash pairs skipped).
bool openQuote(std::string_view src);

}  // namespace quorvand::core::regexpx

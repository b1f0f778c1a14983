// What a search with a Regexp may know before it asks RE2, so that the
// pipes that search every line ask it less.
//
// RequiredPrefix gives the bytes every match begins with: a text without
// them holds no match, and where they are the expression may be tried
// anchored (pipeline/pipes/replace's MatchWalker does). RepeatMatcher
// answers Match for a stream of texts and remembers its last match, for
// the lines of a log that begin alike.
//
//   std::string prefix = regexpx::RequiredPrefix(re.RE2());   // once
//   regexpx::RepeatMatcher first(re);                          // per task
//   if (first.Match(line)) ...
#pragma once

#include <string>
#include <string_view>

#include "core/regexpx/regexpx.h"

namespace quorvand::core::regexpx {

// The bytes that every match of `re` begins with, wherever in a text it is
// found, so that a search may go straight to where they occur and try the
// expression anchored there (a text without them holds no match). Empty when
// the matches share no first bytes (case folding, an alternation of
// different words, a leading class), or when the expression has an
// assertion (^ $ \A \z \b \B, or a \Q literal, read as one) whose outcome
// depends on the text around a match. At most 32 bytes. Runs RE2's
// analysis of the expression: call once per expression and keep the result.
std::string RequiredPrefix(const re2::RE2& re);

// A Regexp's Match for one task that asks about many texts in a row, as a
// pipe does about every line. For an expression that begins with "^" and
// has no other assertion, a text that begins with the bytes of the last
// match found holds that match too, so RE2 is not asked: lines that begin
// alike (a date, a level) cost one comparison. The answers are Match's.
// Not safe to share between threads; give each task its own.
class RepeatMatcher {
 public:
  RepeatMatcher() = default;
  explicit RepeatMatcher(Regexp re);

  // re.Match(text).
  bool Match(std::string_view text);

 private:
  Regexp re_;
  bool remembers_ = false;
  bool found_ = false;
  // The text before the end of the last match found.
  std::string last_;
};

}  // namespace quorvand::core::regexpx

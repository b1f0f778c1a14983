// The match walking and the bounded rewriting that the rewrite pipes share
// (replace, hashing, field extraction).
//
// MatchWalker finds the non-overlapping matches of an expression in a text,
// leftmost first: after a match the search goes on at its end, an empty
// match right after a match is skipped, and an empty match moves the search
// on by one character (UTF-8 rune). The whole match is found first; the
// groups are asked for over the matched span only, and only when wanted.
//
//   MatchWalker w(re, text);
//   re2::StringPiece g[3];
//   while (w.Next(g, 3)) ...               // g[0] whole match, g[1..2] groups
//
// The rewrite helpers bound what a rewrite may make of a message: the result
// and the match positions held on the way never pass the event's rewrite
// limit (Event::RewriteLimit); past it the caller strips the matches
// (Strip), which counts the event in "pipe_error", warns at most once per
// gate period and tags the event.
//
// Everything here works on the caller's data and keeps no state: safe from
// any number of threads.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

#include "core/metrics/metrics.h"
#include "pipeline/event.h"
#include "pipeline/once_per.h"

namespace quorvand::pipeline::pipes::replace {

// One compiled expression per thread that uses it. RE2 guards the lazily
// built automata of an expression with a reader lock that every search
// takes, a shared write that makes read tasks of many pipelines contend on
// one processor; with a copy per thread (threads take the kSlots copies in
// turn, so beyond kSlots threads share them) nothing is written in common.
// Copies are compiled on a thread's first search and kept for the life of
// the owner; each has the memory budget of the original, so the slots bound
// what a processor may hold. Safe from any number of threads.
class PerThreadRE2 {
 public:
  static constexpr size_t kSlots = 16;

  explicit PerThreadRE2(std::shared_ptr<const re2::RE2> re);
  ~PerThreadRE2();
  PerThreadRE2(const PerThreadRE2&) = delete;
  PerThreadRE2& operator=(const PerThreadRE2&) = delete;

  // The calling thread's copy.
  const re2::RE2& Get() const;
  // The expression as given (group names and numbers are the same in every
  // copy).
  const re2::RE2& Shared() const { return *re_; }
  // The bytes every match begins with (regexpx::RequiredPrefix); may be
  // empty.
  std::string_view Prefix() const { return prefix_; }

 private:
  std::shared_ptr<const re2::RE2> re_;
  std::string prefix_;
  mutable std::atomic<const re2::RE2*> slots_[kSlots] = {};
};

class MatchWalker {
 public:
  // All three must outlive the walker. `prefix` is empty or the expression's
  // RequiredPrefix (core/regexpx): with it, the walk looks for those bytes
  // first and tries the expression anchored where they are, which spares
  // RE2 the search for the start of a match and the search past the last
  // one; the matches are the same.
  MatchWalker(const re2::RE2& re, std::string_view text, std::string_view prefix = {})
      : re_(re), text_(text), prefix_(prefix) {}
  // The calling thread's copy of `expr` with its prefix.
  MatchWalker(const PerThreadRE2& expr, std::string_view text) : MatchWalker(expr.Get(), text, expr.Prefix()) {}

  // The next match: subs[0] the whole match, subs[1..n-1] the groups (a
  // group that took no part has a null data pointer). n must be at least 1
  // and at most the group count plus one. False when there is none.
  bool Next(re2::StringPiece* subs, int n);

  // Offset of a piece of the text.
  size_t Offset(const re2::StringPiece& piece) const { return static_cast<size_t>(piece.data() - text_.data()); }

 private:
  // The next match as RE2 finds it searching from pos_.
  bool search(re2::StringPiece& m);

  // Anchored tries that may fail before the walk searches the plain way: a
  // failed try may read as far as a search does, so their number is bounded
  // to keep a walk linear in the text.
  static constexpr int kFailedTries = 8;

  const re2::RE2& re_;
  std::string_view text_;
  std::string_view prefix_;
  size_t pos_ = 0;
  int64_t prevEnd_ = -1;
  int failedTries_ = 0;
};

// Bytes one held match takes in the accounting of the rewrite limit: its
// group positions and the list entry around them.
inline int64_t HeldMatchBytes(int groups) { return (static_cast<int64_t>(groups) + 1) * 16 + 24; }
// The most matches a rewrite bounded by `limit` may hold positions for.
inline int64_t MaxHeldMatches(int64_t limit, int groups) { return limit / HeldMatchBytes(groups); }

// The groups of the matches a rewrite holds, in blocks of about 4 KiB so
// that the list never copies itself while it grows. A match's groups are
// contiguous: Match(i)[0] is its whole match, Match(i)[k] its group k.
class HeldMatches {
 public:
  explicit HeldMatches(int n) : n_(n), perBlock_(std::max<int64_t>(1, 4096 / (16 * static_cast<int64_t>(n)))) {}

  // Keeps a copy of subs[0..n-1].
  void Add(const re2::StringPiece* subs) {
    if (count_ % perBlock_ == 0) blocks_.push_back(std::make_unique<re2::StringPiece[]>(static_cast<size_t>(perBlock_ * n_)));
    std::copy(subs, subs + n_, &blocks_.back()[static_cast<size_t>((count_ % perBlock_) * n_)]);
    ++count_;
  }
  const re2::StringPiece* Match(int64_t i) const {
    return &blocks_[static_cast<size_t>(i / perBlock_)][static_cast<size_t>((i % perBlock_) * n_)];
  }
  int64_t size() const { return count_; }
  void clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    count_ = 0;
  }

 private:
  int n_;
  int64_t perBlock_;
  int64_t count_ = 0;
  std::vector<std::unique_ptr<re2::StringPiece[]>> blocks_;
};

// What ReplaceEach did.
enum class Rewrite { kNoMatch, kDone, kTooLarge };

// Results up to this size are built as the matches are found; larger ones
// are counted first and then built in one block of their exact size, so
// that a rewrite near its limit never holds a doubling buffer beside it.
inline constexpr int64_t kDirectBuild = 1 << 20;

// Replaces every match of `re` in `text` by `replLen` bytes that
// append(out, match) writes, building the result in `out`. Before each
// match it checks that the output up to the match plus the replacement
// stays within `limit`; kTooLarge (out is then unspecified) when it would
// not, or when the whole result would pass it. kNoMatch leaves out empty.
template <typename Append>
Rewrite ReplaceEach(const PerThreadRE2& re, std::string_view text, int64_t limit, int64_t replLen, MessageBytes& out,
                    Append&& append) {
  const int64_t direct = std::min(limit, kDirectBuild);
  bool any = false;
  {
    MatchWalker w(re, text);
    re2::StringPiece m;
    size_t last = 0;
    int64_t growth = 0;
    bool exact = false;
    while (w.Next(&m, 1)) {
      size_t b = w.Offset(m);
      if (static_cast<int64_t>(b) + growth + replLen > limit) return Rewrite::kTooLarge;
      any = true;
      if (static_cast<int64_t>(out.size() + (b - last)) + replLen > direct) {
        exact = true;
        break;
      }
      out.append(text.substr(last, b - last));
      append(out, std::string_view(m));
      growth += replLen - static_cast<int64_t>(m.size());
      last = b + m.size();
    }
    if (!any) return Rewrite::kNoMatch;
    if (!exact) {
      if (static_cast<int64_t>(text.size()) + growth > limit) return Rewrite::kTooLarge;
      out.append(text.substr(last));
      return Rewrite::kDone;
    }
  }
  // Count, then build at the exact size.
  out = MessageBytes();
  int64_t growth = 0;
  {
    MatchWalker w(re, text);
    re2::StringPiece m;
    while (w.Next(&m, 1)) {
      if (static_cast<int64_t>(w.Offset(m)) + growth + replLen > limit) return Rewrite::kTooLarge;
      growth += replLen - static_cast<int64_t>(m.size());
    }
  }
  if (static_cast<int64_t>(text.size()) + growth > limit) return Rewrite::kTooLarge;
  out.resize(static_cast<size_t>(static_cast<int64_t>(text.size()) + growth));
  MessageBytes piece;
  char* dst = out.data();
  MatchWalker w(re, text);
  re2::StringPiece m;
  size_t last = 0;
  while (w.Next(&m, 1)) {
    size_t b = w.Offset(m);
    std::memcpy(dst, text.data() + last, b - last);
    dst += b - last;
    piece.clear();
    append(piece, std::string_view(m));
    std::memcpy(dst, piece.data(), piece.size());
    dst += piece.size();
    last = b + m.size();
  }
  std::memcpy(dst, text.data() + last, text.size() - last);
  return Rewrite::kDone;
}

// `text` with every match of `re` removed.
MessageBytes WithoutMatches(const PerThreadRE2& re, std::string_view text);

// What a stripping processor brings to Strip.
struct StripSite {
  // Its series of "pipe_error".
  core::metrics::Counter* errors;
  // Its warning gate (one warning per 60 s).
  OncePer* warned;
  // The expression's source text, quoted to 64 runes in the warning.
  std::string_view expr;
  // The error tag ("replace", "hash").
  std::string_view tag;
};

// Counts the event, warns "removed the matches of %.64q from a line: " and
// `reason` when the gate allows (no warning for an empty reason), makes `rest` the message ("[removed by
// quorvand]" when it is empty) and adds the tag once.
void Strip(const StripSite& site, Event& ev, MessageBytes rest, std::string_view reason);

// The text put in place of a message whose matches were all removed.
inline constexpr std::string_view kRemoved = "[removed by quorvand]";

}  // namespace quorvand::pipeline::pipes::replace

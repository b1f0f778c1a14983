#include "pipeline/pipes/replace/matches.h"

#include <chrono>
#include <cstring>

#include "core/log/logger.h"
#include "core/regexpx/search.h"
#include "core/text/text.h"

namespace quorvand::pipeline::pipes::replace {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

// The first place of `needle` (not empty) in `text` at or after `from`, or
// npos. Places where the first byte is are weeded out by the last before
// the rest is compared: the prefixes are short words whose first letter
// is common in a line.
size_t findPrefix(std::string_view text, std::string_view needle, size_t from) {
  const size_t n = needle.size();
  if (from > text.size() || text.size() - from < n) return std::string_view::npos;
  const char* p = text.data() + from;
  const char* const last = text.data() + text.size() - n;  // the last place it may begin
  const char first = needle.front();
  const char final = needle.back();
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, first, static_cast<size_t>(last - p) + 1));
    if (p == nullptr) return std::string_view::npos;
    if (p[n - 1] == final && std::memcmp(p + 1, needle.data() + 1, n - 1) == 0)
      return static_cast<size_t>(p - text.data());
    ++p;
  }
  return std::string_view::npos;
}

}  // namespace

PerThreadRE2::PerThreadRE2(std::shared_ptr<const re2::RE2> re)
    : re_(std::move(re)), prefix_(core::regexpx::RequiredPrefix(*re_)) {}

PerThreadRE2::~PerThreadRE2() {
  for (auto& slot : slots_) delete slot.load(std::memory_order_relaxed);
}

const re2::RE2& PerThreadRE2::Get() const {
  static std::atomic<size_t> nextThread{0};
  thread_local const size_t index = nextThread.fetch_add(1, std::memory_order_relaxed) % kSlots;
  std::atomic<const re2::RE2*>& slot = slots_[index];
  const re2::RE2* re = slot.load(std::memory_order_acquire);
  if (re != nullptr) return *re;
  auto* fresh = new re2::RE2(re_->pattern(), re_->options());
  if (!fresh->ok()) {
    // Cannot happen for a pattern that compiled once; the shared one serves.
    delete fresh;
    return *re_;
  }
  if (slot.compare_exchange_strong(re, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *re;
}

bool MatchWalker::search(re2::StringPiece& m) {
  re2::StringPiece whole(text_.data(), text_.size());
  size_t from = pos_;
  if (!prefix_.empty()) {
    // Every match begins with the prefix, so the leftmost match is the
    // anchored match at the first of its places that has one.
    for (;;) {
      const size_t at = findPrefix(text_, prefix_, from);
      if (at == std::string_view::npos) return false;
      from = at;
      if (failedTries_ >= kFailedTries) break;
      if (re_.Match(whole, at, text_.size(), re2::RE2::ANCHOR_START, &m, 1)) return true;
      ++failedTries_;
      ++from;
    }
  }
  return re_.Match(whole, from, text_.size(), re2::RE2::UNANCHORED, &m, 1);
}

bool MatchWalker::Next(re2::StringPiece* subs, int n) {
  re2::StringPiece whole(text_.data(), text_.size());
  while (pos_ <= text_.size()) {
    re2::StringPiece m;
    if (!search(m)) {
      pos_ = text_.size() + 1;
      return false;
    }
    size_t b = Offset(m), e = b + m.size();
    bool accept = true;
    if (e == pos_) {
      // An empty match: never right after the previous match; the search
      // goes on one character later.
      if (static_cast<int64_t>(b) == prevEnd_) accept = false;
      pos_ += pos_ < text_.size() ? core::text::DecodeRune(text_.substr(pos_)).width : 1;
    } else {
      pos_ = e;
    }
    prevEnd_ = static_cast<int64_t>(e);
    if (!accept) continue;
    if (n == 1) {
      subs[0] = m;
      return true;
    }
    // The groups over the matched span only: the anchored match there is
    // the one the search found, with the same groups.
    if (!re_.Match(whole, b, e, re2::RE2::ANCHOR_BOTH, subs, n)) {
      subs[0] = m;
      for (int i = 1; i < n; ++i) subs[i] = re2::StringPiece();
    }
    return true;
  }
  return false;
}

MessageBytes WithoutMatches(const PerThreadRE2& re, std::string_view text) {
  MessageBytes out;
  MatchWalker w(re, text);
  re2::StringPiece m;
  size_t last = 0;
  while (w.Next(&m, 1)) {
    size_t b = w.Offset(m);
    out.append(text.substr(last, b - last));
    last = b + m.size();
  }
  out.append(text.substr(last));
  return out;
}

void Strip(const StripSite& site, Event& ev, MessageBytes rest, std::string_view reason) {
  site.errors->Increment();
  if (!reason.empty() && site.warned->Allow(std::chrono::seconds(60)))
    logger().Warn().Printf("removed the matches of {} from a line: {}", core::text::QuoteRunes(site.expr, 64), reason);
  if (rest.empty()) rest = kRemoved;
  ev.Message = std::move(rest);
  ev.ErrorTagOnce(site.tag);
}

}  // namespace quorvand::pipeline::pipes::replace

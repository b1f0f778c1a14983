/*
 * Measures reports against an interval that opens with its first report: admitLocked lets the
 * first inFull_ through and counts the rest, and the first one held back arms a timer for the time
 * left. Flush, run by that timer, by the destructor or by a caller, takes the counts under mu_,
 * closes the interval and writes the summary after letting the lock go.
 */
#include "pipeline/report_limiter.h"

#include <algorithm>

#include "core/text/text.h"

namespace quorvand::pipeline {

ReportLimiter::ReportLimiter(core::log::Logger& log, core::Clock& clock, std::string what, core::Duration interval,
                             int inFull)
    : log_(log), clock_(clock), what_(std::move(what)), interval_(interval), inFull_(inFull) {}

ReportLimiter::~ReportLimiter() {
  core::Timer t;
  {
    std::lock_guard lock(mu_);
    t = std::move(summary_);
  }
  // Stopped outside the lock: a summary being written takes it.
  t.Stop();
  Flush();
}

namespace {
// Distinct subjects a summary counts at the most: past it one more is not
// told apart, so a flood of names costs no more memory.
constexpr size_t kMaxSubjects = 1 << 16;
}  // namespace

void ReportLimiter::SummarizeWith(std::function<void(const Summary&)> fn) {
  std::lock_guard lock(mu_);
  summarize_ = std::move(fn);
}

void ReportLimiter::TagSummary(std::string tag) {
  std::lock_guard lock(mu_);
  tag_ = std::move(tag);
}

bool ReportLimiter::Admit(std::string_view subject, std::string_view cause) {
  std::lock_guard lock(mu_);
  if (admitLocked()) return true;
  if (subjects_.size() < kMaxSubjects) subjects_.emplace(subject);
  lastCause_.assign(cause);
  return false;
}

bool ReportLimiter::Admit() {
  std::lock_guard lock(mu_);
  return admitLocked();
}

bool ReportLimiter::admitLocked() {
  const core::SteadyTime now = clock_.Steady();
  if (!open_ || now - start_ >= interval_) {
    open_ = true;
    start_ = now;
    logged_ = 0;
  }
  if (logged_ < inFull_) {
    ++logged_;
    return true;
  }
  // Only the first report held since the last Flush arms the timer. With the default of 5 in full
  // a minute, an interval opened at 0 s and a sixth report at 10 s, left is 50 s, so the summary
  // comes as the interval ends.
  if (held_++ == 0) {
    const core::Duration left = start_ + interval_ - now;
    if (timerMade_) {
      summary_.Reset(left);
    } else {
      summary_ = core::AfterFunc(left, [this] { Flush(); }, clock_);
      timerMade_ = true;
    }
  }
  return false;
}

void ReportLimiter::Flush() {
  int64_t n;
  Summary sum;
  std::function<void(const Summary&)> summarize;
  std::string tag;
  {
    std::lock_guard lock(mu_);
    tag = tag_;
    n = held_;
    held_ = 0;
    // The next report opens an interval of its own.
    open_ = false;
    sum = {n, subjects_.size(), std::move(lastCause_), {}};
    // The set has no order, so which five are named is arbitrary; the sort below only orders the
    // ones picked.
    for (const std::string& subject : subjects_) {
      sum.named.push_back(subject);
      if (sum.named.size() == kNamed) break;
    }
    std::sort(sum.named.begin(), sum.named.end());
    subjects_.clear();
    lastCause_.clear();
    summarize = summarize_;
  }
  // From here on mu_ is free, so summarize may call Admit or Held, which take it.
  if (n == 0) return;
  if (summarize) {
    summarize(sum);
    return;
  }
  log_.Warn().Printf("{} more {} (within {}; at most {} such warnings are written one by one in that time){}", n,
                     what_, core::text::FormatDuration(interval_), inFull_, tag);
}

int64_t ReportLimiter::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

}  // namespace quorvand::pipeline

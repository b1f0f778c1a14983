/*
 * Each watch puts a slot in a shared list when it is built and takes it out when it is destroyed,
 * and the first slot arms a one-shot timer. The timer's scan compares each watch's step count with
 * the one it last saw, reports or clears accordingly, and arms itself again while slots remain.
 * Watched threads touch only their own count and path, so the registry's lock never delays a call
 * being marked.
 */
#include "pipeline/input/file/hung_calls.h"

#include <fmt/format.h>

#include <iterator>

#include "core/metrics/metrics.h"
#include "core/text/text.h"
#include "pipeline/report_limiter.h"

namespace quorvand::pipeline::input::file {

namespace {

core::metrics::Gauge* hungNow() {
  static core::metrics::Gauge* g = core::metrics::GetGauge(
      "file_input_hung",
      "Walks and reads of the file inputs that the file system has held for 5 s or more and that have not returned "
      "yet (a mount that does not answer).");
  return g;
}

core::metrics::Counter* hungEver() {
  static core::metrics::Counter* c = core::metrics::GetCounter(
      "file_input_hung_calls",
      "Walks and reads of the file inputs found held by the file system for 5 s or more, since the start.");
  return c;
}

}  // namespace

// The scan's view of one watch; under the registry's lock.
struct HungCalls::slot {
  CallWatch* watch = nullptr;
  // The watch's step count at the scan that first saw it, and when.
  uint64_t seen = 0;
  core::SteadyTime since{};
  bool told = false;
  std::string toldPath;
  // Where it is in slots_, for its removal.
  std::list<slot>::iterator self;
};

HungCalls& HungCalls::Process() {
  // Never destroyed: watches of tasks that outlive main's return may still
  // go away.
  static HungCalls* calls = [] {
    auto* c = new HungCalls(core::RealClock(), kHungAfter);
    c->scanning_ = false;
    return c;
  }();
  return *calls;
}

void HungCalls::Start() {
  std::lock_guard lock(mu_);
  scanning_ = true;
  // Watches added before this got no timer, so it is armed for them here.
  armLocked();
}

HungCalls::HungCalls(core::Clock& clock, core::Duration after)
    : clock_(clock),
      after_(after),
      log_(core::log::ForName("quorvand/pipeline/input/file")),
      reports_(std::make_unique<ReportLimiter>(log_, clock, "walks and reads that have not returned")) {
  hungNow();
  hungEver();
}

HungCalls::~HungCalls() {
  std::lock_guard lock(mu_);
  closing_ = true;
  if (timer_ != 0) clock_.Unschedule(timer_);
  // The gauge is shared by the whole process, so this registry's share must come off it.
  for (const slot& s : slots_) {
    if (s.told) hungNow()->Decrement();
  }
}

HungCalls::slot* HungCalls::add(CallWatch* watch) {
  std::lock_guard lock(mu_);
  slot& s = slots_.emplace_back();
  s.watch = watch;
  s.self = std::prev(slots_.end());
  armLocked();
  return &s;
}

void HungCalls::remove(slot* s) {
  std::lock_guard lock(mu_);
  if (s->told) {
    hung_.fetch_sub(1);
    hungNow()->Decrement();
  }
  slots_.erase(s->self);
}

void HungCalls::armLocked() {
  // A nonzero timer_ is a scan already pending, so two never overlap; with no slots the scans stop
  // until the next add.
  if (timer_ != 0 || !scanning_ || closing_ || slots_.empty()) return;
  timer_ = clock_.Schedule(core::SteadyAfter(clock_.Steady(), kHungScan), [this] { scan(); });
}

void HungCalls::scan() {
  std::lock_guard lock(mu_);
  timer_ = 0;
  if (closing_) return;
  const core::SteadyTime now = clock_.Steady();
  for (slot& s : slots_) {
    CallWatch& w = *s.watch;
    const uint64_t steps = w.steps_.load(std::memory_order_acquire);
    if (steps == s.seen) {
      // An even count is between calls. With a 5 s bound, a call begun at 0 s and first seen at 1
      // s is told at 6 s.
      if ((steps & 1) == 0 || s.told || now - s.since < after_) continue;
      // In the same step since the scan that first saw it: held.
      s.told = true;
      hung_.fetch_add(1);
      hungNow()->Increment();
      hungEver()->Increment();
      {
        // Taken inside mu_; Name holds pathMu_ alone, so the order cannot invert. The copy keeps
        // the held path for the later INFO, when path_ may have changed.
        std::lock_guard pathLock(w.pathMu_);
        s.toldPath = w.path_;
      }
      if (reports_->Admit(s.toldPath, "no answer")) {
        log_.Warn().Printf(
            "{}{} has not returned from '{}' within {}: the file system there does not answer (a hung FUSE or NFS "
            "mount?); its thread is left waiting for it, and {} until it answers",
            w.who_, w.what_, s.toldPath, core::text::FormatDuration(after_), w.holds_);
      }
      continue;
    }
    if (s.told) {
      s.told = false;
      hung_.fetch_sub(1);
      hungNow()->Decrement();
      log_.Info().Printf("{}{} answered from '{}' after {} or more", w.who_, w.what_, s.toldPath,
                         core::text::FormatDuration(now - s.since));
    }
    s.seen = steps;
    s.since = now;
  }
  armLocked();
}

// slot_ is declared last, so the scan can reach this watch only once its other members exist.
CallWatch::CallWatch(std::string who, std::string what, std::string holds, HungCalls& calls)
    : calls_(calls), who_(std::move(who)), what_(std::move(what)), holds_(std::move(holds)), slot_(calls.add(this)) {}

CallWatch::~CallWatch() { calls_.remove(slot_); }

void CallWatch::Name(std::string_view path) {
  std::lock_guard lock(pathMu_);
  path_.assign(path);
}

void CallWatch::Begin(std::string_view path) {
  Name(path);
  Begin();
}

void CallWatch::Step(std::string_view path) {
  Name(path);
  // Adding 2 changes the count but keeps it odd, as from 1 to 3: still in a call, yet moved on. A
  // plain load and store suffice with one writing task.
  steps_.store(steps_.load(std::memory_order_relaxed) + 2, std::memory_order_release);
}

}  // namespace quorvand::pipeline::input::file

/*
 * Compares the time of each event with a window around the clock's present time and drops the
 * event when it lies outside. The builder holds the bounds, the clock and one log slot per kind of
 * drop; its pipes keep a shared pointer to it, so they share the log limit and keep the builder
 * alive. Next pulls an event from the source, tests the upper and then the lower bound, and claims
 * the matching slot before it writes a line.
 */
#include "pipeline/pipes/timecorrection/timecorrection.h"

#include <atomic>
#include <chrono>
#include <limits>

#include "core/coarse_clock.h"
#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::pipeline::pipes::timecorrection {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

int64_t nanos(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The wall time of `clock` in nanoseconds: the coarse reading of the real
// clock is plenty against bounds of minutes and hours.
int64_t nowNanos(const core::Clock& clock) { return nanos(core::CoarseNow(clock)); }

// a + b, held at the ends of the range instead of wrapping: a bound of
// centuries must not wrap the comparison around.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  // An addition can overflow only when both operands have the same sign, so the sign of b tells
  // which end of the range was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Build hands out shared_from_this(), so a builder must be owned by a shared_ptr, as NewBuilder
// makes it.
class pipeBuilder final : public PipeBuilder, public std::enable_shared_from_this<pipeBuilder> {
 public:
  pipeBuilder(std::string name, core::Duration tooOld, core::Duration tooNew, core::Clock& clock)
      : name_(std::move(name)), tooOld_(tooOld), tooNew_(tooNew), clock_(clock) {
    // The slots count whole seconds. Starting them 120 s in the past, beyond the 60 s limit, lets
    // the first drop log at once even right after creation.
    int64_t created = nanos(clock_.Now()) / 1000000000;
    oldLoggedUtcTime_.store(created - 120);
    newLoggedUtcTime_.store(created - 120);
  }

  core::Result<std::shared_ptr<Pipe>> Build() override;

  // True for the caller that may log the line of `slot` now.
  bool claim(std::atomic<int64_t>& slot, int64_t nowNanos) {
    int64_t s = nowNanos / 1000000000;
    int64_t last = slot.load(std::memory_order_relaxed);
    // A slot filled at second 1000 refuses up to 1060 and opens again at 1061.
    if (s - last <= 60) return false;
    // When several threads read the same old value, one swap succeeds and the others return false,
    // so one line is written. Relaxed order is enough because the slot guards no other data.
    return slot.compare_exchange_strong(last, s, std::memory_order_relaxed);
  }

  std::string name_;
  core::Duration tooOld_;
  core::Duration tooNew_;
  core::Clock& clock_;
  std::atomic<int64_t> oldLoggedUtcTime_{0};
  std::atomic<int64_t> newLoggedUtcTime_{0};
};

class pipe final : public Pipe, public Closer {
 public:
  explicit pipe(std::shared_ptr<pipeBuilder> builder) : gauge_("timecorrection"), b_(std::move(builder)) {}

  std::string Name() const override { return b_->name_; }
  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>&) override {
    return core::Ok();
  }
  core::Result<void> Close() override { return gauge_.Close(); }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override {
    auto next = source.Next(ctx);
    // Errors, empty answers and events dropped earlier go on as they came, so an event is not
    // dropped or logged twice.
    if (!next || !*next || (*next)->Dropped()) return next;
    Event& ev = **next;
    int64_t now = nowNanos(b_->clock_);
    int64_t t = ev.Time.time_since_epoch().count();
    if (tooNew(t, now)) {
      if (b_->claim(b_->newLoggedUtcTime_, now))
        logger().Warn().Printf("skipping too new events - {} - events should be in the scope (-{}, +{})", b_->name_,
                               boundString(b_->tooOld_), boundString(b_->tooNew_));
      ev.Drop();
    } else if (tooOld(t, now)) {
      if (b_->claim(b_->oldLoggedUtcTime_, now))
        logger().Info().Printf("skipping too old events - {} - events should be in the scope (-{}, +{})", b_->name_,
                               boundString(b_->tooOld_), boundString(b_->tooNew_));
      ev.Drop();
    }
    return next;
  }

 private:
  bool tooOld(int64_t t, int64_t now) const {
    // The comparison is strict, so an event exactly on the bound is kept. Testing for a positive
    // bound first turns the check off for zero and below, and also makes the negation free of
    // overflow.
    return b_->tooOld_.count() > 0 && t < saturatingAdd(now, -b_->tooOld_.count());
  }
  bool tooNew(int64_t t, int64_t now) const {
    return b_->tooNew_.count() > 0 && t > saturatingAdd(now, b_->tooNew_.count());
  }

  PipeGauge gauge_;
  std::shared_ptr<pipeBuilder> b_;
};

core::Result<std::shared_ptr<Pipe>> pipeBuilder::Build() { return std::make_shared<pipe>(shared_from_this()); }

}  // namespace

std::string boundString(core::Duration bound) {
  if (bound.count() <= 0) return "Inf";
  return core::text::FormatDuration(bound);
}

std::shared_ptr<PipeBuilder> NewBuilder(std::string name, core::Duration tooOld, core::Duration tooNew,
                                        core::Clock& clock) {
  return std::make_shared<pipeBuilder>(std::move(name), tooOld, tooNew, clock);
}

}  // namespace quorvand::pipeline::pipes::timecorrection

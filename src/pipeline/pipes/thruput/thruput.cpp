#include "pipeline/pipes/thruput/thruput.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>

#include "core/log/logger.h"
#include "core/metrics/metrics.h"

namespace quorvand::pipeline::pipes::thruput {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

core::metrics::Counter* droppedEvents() {
  static core::metrics::Counter* c = core::metrics::GetCounter(
      "thruput_dropped_events",
      "Log events a thruput cap dropped: read while its budget for the second was spent, in a pipeline with a "
      "thruput exemption, and not matching it. Without one a cap pauses reading instead and drops nothing. On "
      "host files and journald, counted before the whitelist and blacklist apply.");
  return c;
}

core::metrics::Counter* droppedBytes() {
  static core::metrics::Counter* c = core::metrics::GetCounter(
      "thruput_dropped_bytes",
      "Message bytes of the log events a thruput cap dropped (see thruput_dropped_events).");
  return c;
}

constexpr std::string_view kDropSuffix = "; dropping the lines no thruput exemption matches";

// The budget of the current second is one 64-bit word: the second (counted
// from the builder's start, modulo 2^24) in the top 24 bits and the bytes
// spent in it in the low 40. One word means one load gives a consistent
// pair, and moving to a new second is a single compare-and-swap that can
// never be undone by a reader of an older second. Seconds are compared
// modulo 2^24 like TCP sequence numbers: exact while the readers of one
// builder are within 97 days of each other.
constexpr int kSpentBits = 40;
constexpr uint64_t kSpentMask = (uint64_t{1} << kSpentBits) - 1;
constexpr uint64_t kSecondMask = (uint64_t{1} << 24) - 1;
// Budgets and single charges are kept well below 2^40 so that the spent
// amount can never carry into the second.
constexpr int64_t kMaxBudget = int64_t{1} << 39;
constexpr int64_t kMaxCharge = int64_t{1} << 35;

// How far second s lies after the budget word's second (negative: before).
int64_t secondsAfter(int64_t s, uint64_t word) {
  int64_t d = static_cast<int64_t>((static_cast<uint64_t>(s) - (word >> kSpentBits)) & kSecondMask);
  if (d >= (int64_t{1} << 23)) d -= int64_t{1} << 24;
  return d;
}

class pipeBuilder;

class pipe final : public Pipe, public Closer {
 public:
  pipe(std::shared_ptr<pipeBuilder> builder);

  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>& conf) override {
    readOn_ = conf && conf->ThruputExempt;
    return core::Ok();
  }
  std::string Name() const override;
  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override;
  core::Result<void> Close() override { return gauge_.Close(); }

 private:
  PipeGauge gauge_;
  std::shared_ptr<pipeBuilder> builder_;
  bool readOn_ = false;
};

class pipeBuilder final : public PipeBuilder, public std::enable_shared_from_this<pipeBuilder> {
 public:
  pipeBuilder(std::string name, int64_t bytesPerSecond, std::initializer_list<Option> options)
      : name_(std::move(name)), bytesPerSecond_(std::clamp<int64_t>(bytesPerSecond, 0, kMaxBudget)) {
    for (const Option& o : options) {
      switch (o.kind) {
        case Option::Kind::kWholeEvent:
          wholeEvent_ = true;
          break;
        case Option::Kind::kClock:
          if (o.clock != nullptr) clock_ = o.clock;
          break;
      }
    }
    realClock_ = clock_ == &core::RealClock();
    start_ = steadyNanos();
  }

  core::Result<std::shared_ptr<Pipe>> Build() override { return std::make_shared<pipe>(shared_from_this()); }

  // Whole seconds since the builder was made.
  int64_t second() const { return (steadyNanos() - start_) / 1000000000; }

  // The budget word of second s: the current one when it is of s or later,
  // else a fresh one for s swapped in.
  uint64_t budgetFor(int64_t s) {
    uint64_t w = word_.load(std::memory_order_acquire);
    for (;;) {
      if (secondsAfter(s, w) <= 0) return w;
      uint64_t fresh = (static_cast<uint64_t>(s) & kSecondMask) << kSpentBits;
      if (word_.compare_exchange_weak(w, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) return fresh;
    }
  }

  void charge(const Event& ev) {
    int64_t c = wholeEvent_ ? ev.ApproximateSize() : static_cast<int64_t>(ev.Message.size());
    c = std::clamp<int64_t>(c, 0, kMaxCharge);
    // An event read just as the second turned may land on the new second;
    // either way it is charged once.
    if (c != 0) word_.fetch_add(static_cast<uint64_t>(c), std::memory_order_relaxed);
  }

  void warn(int64_t s, bool readOn) {
    std::atomic<int64_t>& slot = readOn ? dropWarningSecond_ : warningSecond_;
    int64_t last = slot.load(std::memory_order_relaxed);
    if (s - last <= 60) return;
    if (!slot.compare_exchange_strong(last, s, std::memory_order_relaxed)) return;
    logger().Warn().Printf("pipeline is getting throttled - {} - maximum thruput = {} bytes per second{}", name_,
                           bytesPerSecond_, readOn ? kDropSuffix : std::string_view());
  }

  const std::string& name() const { return name_; }
  int64_t bytesPerSecond() const { return bytesPerSecond_; }

 private:
  int64_t steadyNanos() const {
    if (realClock_) {
      // Whole seconds need no more than the coarse clock, which costs a
      // fraction of the precise one on every event.
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
      return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Steady().time_since_epoch()).count();
  }

  std::string name_;
  int64_t bytesPerSecond_;
  bool wholeEvent_ = false;
  core::Clock* clock_ = &core::RealClock();
  bool realClock_ = true;
  int64_t start_ = 0;
  // Second 0 with nothing spent.
  alignas(64) std::atomic<uint64_t> word_{0};
  std::atomic<int64_t> warningSecond_{-120};
  std::atomic<int64_t> dropWarningSecond_{-120};
};

pipe::pipe(std::shared_ptr<pipeBuilder> builder) : gauge_("thruput"), builder_(std::move(builder)) {}

std::string pipe::Name() const { return builder_->name(); }

core::Result<std::unique_ptr<Event>> pipe::Next(const Context& ctx, Source& source) {
  if (ctx.IsOutputDevnull() || ctx.Closing || ctx.Stopping) return source.Next(ctx);

  int64_t s = builder_->second();
  uint64_t word = builder_->budgetFor(s);
  bool spent = static_cast<int64_t>(word & kSpentMask) > builder_->bytesPerSecond();
  if (spent) {
    builder_->warn(s, readOn_);
    if (!readOn_) return std::unexpected(ErrNoData);
  }

  auto next = source.Next(ctx);
  if (!next || !*next) return next;
  Event& ev = **next;
  if (ev.ThruputExempt || ev.Dropped()) return next;
  std::string_view output = ev.Annotations.Output.empty() ? std::string_view(ctx.OutputName) : ev.Annotations.Output;
  if (output == "devnull") return next;

  if (spent) {
    if (!ev.Message.empty()) {
      droppedEvents()->Increment();
      droppedBytes()->Add(static_cast<int64_t>(ev.Message.size()));
      ev.Message.clear();
    }
    return next;
  }
  builder_->charge(ev);
  return next;
}

}  // namespace

Option WholeEvent() { return Option{Option::Kind::kWholeEvent}; }

Option WithClock(core::Clock& clock) { return Option{Option::Kind::kClock, &clock}; }

std::shared_ptr<PipeBuilder> NewBuilder(std::string name, int64_t bytesPerSecond,
                                        std::initializer_list<Option> options) {
  return std::make_shared<pipeBuilder>(std::move(name), bytesPerSecond, options);
}

}  // namespace quorvand::pipeline::pipes::thruput

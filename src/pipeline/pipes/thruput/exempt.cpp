/*
 * Implements thruput exemption as two parts: a processor that searches a message and sets the
 * event's ThruputExempt flag, and a pipe that runs such a processor on the events it pulls.
 * Initialize announces the exemption in the pipeline's configuration, then Next marks events one
 * by one. Later pipes act on the flag; nothing here holds back or drops an event.
 */
#include "pipeline/pipes/thruput/exempt.h"

#include <re2/re2.h>

#include "core/log/logger.h"
#include "core/metrics/metrics.h"

namespace quorvand::pipeline::pipes::thruput {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/pipes");
  return l;
}

// The counter is looked up on the first call and the pointer kept; C++ makes that initialization
// of a static thread-safe, so processors on several threads can share it.
core::metrics::Counter* exemptEvents() {
  static core::metrics::Counter* c = core::metrics::GetCounter(
      "thruput_exempt_events",
      "Log events that matched a thruput exemption ([pipe.thruput_exempt::*], or thruputExempt on a host input): "
      "never held or charged by a thruput cap, and never sampled away. On host files and journald, counted before "
      "the whitelist and blacklist apply.");
  return c;
}

core::metrics::Counter* exemptBytes() {
  static core::metrics::Counter* c =
      core::metrics::GetCounter("thruput_exempt_bytes", "Message bytes of the log events that matched a thruput exemption.");
  return c;
}

class exemptProcessor final : public PipeProcessor {
 public:
  explicit exemptProcessor(core::regexpx::Regexp pattern) : pattern_(std::move(pattern)) {}

  std::string Name() const override { return "thruput_exempt-" + pattern_.String(); }

  void Process(const Context&, Event& ev) override {
    // An event that is already exempt is left alone, so two exemptions in a row count it once. The
    // null check must come before the pattern is used, and an empty message stays unmarked even
    // for a pattern such as "x*" that matches empty text.
    if (ev.ThruputExempt || ev.Message.empty() || pattern_.IsNull()) return;
    if (!re2::RE2::PartialMatch(std::string_view(ev.Message), pattern_.RE2())) return;
    ev.ThruputExempt = true;
    exemptEvents()->Increment();
    exemptBytes()->Add(static_cast<int64_t>(ev.Message.size()));
  }

 private:
  core::regexpx::Regexp pattern_;
};

class exemptPipe final : public Pipe, public Closer {
 public:
  explicit exemptPipe(std::shared_ptr<PipeProcessor> mark) : gauge_("thruput_exempt"), mark_(std::move(mark)) {}

  // The thruput pipe copies this flag in its own Initialize, so this one must run first. The flag
  // is set even when there is no mark or its pattern is null.
  core::Result<void> Initialize(const Context&, const std::shared_ptr<const PipelineConfiguration>& conf) override {
    // The pipes after this one read the flag from the configuration the
    // pipeline hands to every stage in turn; the contract passes it as
    // const, but this is the one writer it is passed for.
    if (conf) const_cast<PipelineConfiguration&>(*conf).ThruputExempt = true;
    return core::Ok();
  }
  std::string Name() const override { return "thruput_exempt"; }

  core::Result<std::unique_ptr<Event>> Next(const Context& ctx, Source& source) override {
    auto next = source.Next(ctx);
    // Errors, pulls without an event and dropped events go through unchanged.
    if (!next || !*next || (*next)->Dropped()) return next;
    if (mark_) mark_->Process(ctx, **next);
    return next;
  }

  core::Result<void> Close() override {
    // The cast gives null for a missing mark and for one that is not a Closer, such as
    // exemptProcessor. A failing mark does not end the function early, so the gauge is still
    // released.
    if (auto* closer = dynamic_cast<Closer*>(mark_.get())) {
      if (auto r = closer->Close(); !r) logger().Warn().Printf("failed to close the thruput exemption. {}", r.error().Message());
    }
    return gauge_.Close();
  }

 private:
  PipeGauge gauge_;
  std::shared_ptr<PipeProcessor> mark_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewExemptProcessor(core::regexpx::Regexp pattern) {
  return std::make_shared<exemptProcessor>(std::move(pattern));
}

std::shared_ptr<Pipe> NewExemptPipe(std::shared_ptr<PipeProcessor> mark) {
  return std::make_shared<exemptPipe>(std::move(mark));
}

std::shared_ptr<Pipe> ExemptPipe(core::regexpx::Regexp pattern) {
  return NewExemptPipe(NewExemptProcessor(std::move(pattern)));
}

}  // namespace quorvand::pipeline::pipes::thruput

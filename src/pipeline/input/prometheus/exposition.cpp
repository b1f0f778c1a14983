/*
 * Pulls samples one at a time out of a Prometheus text parser, drops the names the filters refuse
 * and hands the rest to an emitter, whose finished events are returned one per call. Read sets up
 * a parser for a stream and Next drives it. The parser pointer is also the state: once it is null,
 * Next gives out what the emitter still has queued and then reports the end.
 */
#include "pipeline/input/prometheus/exposition.h"

#include "core/log/logger.h"
#include "pipeline/input/prometheus/parse_metrics.h"

namespace quorvand::pipeline::input::prometheus {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& instance = core::log::ForPackage();
  return instance;
}

// Null fields become an empty set, so the emitter gets a non-null pointer either way.
std::shared_ptr<EventFields> copyFields(const std::shared_ptr<EventFields>& fields) {
  return fields ? fields->Clone() : std::make_shared<EventFields>();
}

}  // namespace

void tellCut(std::string_view name, const Parser& p) {
  if (p.samplesCut() > 0) {
    logger().Warn().Printf(
        "{} - {} samples carried more label text than one record takes: label values were cut to {} bytes and "
        "labels past {} bytes left out (each such series keeps a hash of its whole labels, in the metric.series "
        "field of its metric records)",
        name, p.samplesCut(), kMaxLabelValue, kMaxLabelBytes);
  }
  if (p.helpsCut() > 0) {
    logger().Warn().Printf("{} - {} HELP texts were longer than one event takes: cut to {} bytes", name,
                           p.helpsCut(), kMaxLabelValue);
  }
}

bool admitted(const core::regexpx::Regexp& whitelist, const core::regexpx::Regexp& blacklist, std::string_view name) {
  if (whitelist && !whitelist.Match(name)) {
    if (logger().TraceEnabled()) logger().Trace().Printf("ignoring metric (whitelist) {}", name);
    return false;
  }
  if (blacklist && blacklist.Match(name)) {
    if (logger().TraceEnabled()) logger().Trace().Printf("ignoring metric (blacklist) {}", name);
    return false;
  }
  return true;
}

Exposition::Exposition(std::string name, const std::shared_ptr<EventFields>& fields, bool withHelp,
                       core::Duration interval, core::regexpx::Regexp whitelist, core::regexpx::Regexp blacklist,
                       EventAnnotations annotations, const MetricsRouting& routing, core::Clock& clock)
    : name_(std::move(name)),
      emitter_(name_, std::move(annotations), copyFields(fields), withHelp, interval, core::regexpx::Regexp(), routing,
               clock),
      whitelist_(std::move(whitelist)),
      blacklist_(std::move(blacklist)) {
  // The emitter is declared, and so built, before the two filters, with an empty pattern; it gets
  // its copies here, once the members hold them.
  emitter_.blacklist = blacklist_;
  emitter_.whitelist = whitelist_;
}

void Exposition::Read(std::unique_ptr<core::httpx::Reader> r, pipeline::Time now) {
  emitter_.abortScrape();
  p_ = Parser::New(name_, true, std::move(r));
  p_->now = now;
  count_ = 0;
}

core::Result<std::unique_ptr<Event>> Exposition::Next() {
  // Events queued by an earlier call go out before anything more is parsed, and also after the
  // parser is gone.
  if (auto ev = emitter_.next()) return ev;
  if (!p_) {
    emitter_.clearHandingOut();
    return std::unexpected(ErrEndOfStream);
  }
  for (;;) {
    auto m = p_->NextInto(sample_);
    if (m) {
      if (!admitted(whitelist_, blacklist_, sample_.name)) continue;
      ++count_;
      if (auto ev = emitter_.observe(sample_)) return ev;
      // The stream packed a piece full: its metric events go first.
      if (auto ev = emitter_.next()) return ev;
      continue;
    }
    // Has to run before the reset, since the cut counters live in the parser.
    tellCut(name_, *p_);
    p_.reset();
    if (core::Is(m.error(), ErrEndOfStream)) {
      // This can queue several events: the first is returned below, the others by the check at the
      // top of later calls.
      emitter_.endOfScrape();
      logger().Debug().Printf("{} - forwarded {} metrics", name_, count_);
      if (auto ev = emitter_.next()) return ev;
      emitter_.clearHandingOut();
      return std::unexpected(ErrEndOfStream);
    }
    emitter_.abortScrape();
    countError(name_, kReasonParse);
    return std::unexpected(m.error());
  }
}

}  // namespace quorvand::pipeline::input::prometheus

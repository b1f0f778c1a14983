/*
 * Turns repeated scrapes into a stream of events, one for each successful call of Next. A call
 * first hands out what the emitter still has, then continues the open reading or starts a new one,
 * and feeds samples to the emitter until an event comes out. ErrNoData marks the end of a reading,
 * and ErrExhausted the end of the input after Close. parser_ is set only while a reading is open,
 * so it tells Next where to resume.
 */
#include "pipeline/input/prometheus/cycle_input.h"

#include "core/log/logger.h"
#include "pipeline/errors.h"
#include "pipeline/input/prometheus/exposition.h"

namespace quorvand::pipeline::input::prometheus {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& instance = core::log::ForPackage();
  return instance;
}

}  // namespace

cycleInput::cycleInput(std::string logName, EventAnnotations annotations, core::Duration interval,
                       std::unique_ptr<sampleEmitter> emitter, core::regexpx::Regexp whitelist,
                       core::regexpx::Regexp blacklist)
    : logName_(std::move(logName)),
      annotations_(std::move(annotations)),
      interval_(interval),
      emitter_(std::move(emitter)),
      whitelist_(std::move(whitelist)),
      blacklist_(std::move(blacklist)) {
  // Taken from the members, as the constructor's parameters have been moved from by now.
  emitter_->blacklist = blacklist_;
  emitter_->whitelist = whitelist_;
}

core::Result<std::shared_ptr<const PipelineConfiguration>> cycleInput::Initialize(const Context&) {
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Polling = interval_;
  conf->MaxPolling = interval_;
  conf->Annotations = std::make_shared<const EventAnnotations>(annotations_);
  return conf;
}

// Only sets the flag; Next acts on it before a new reading or at the end of the current one.
core::Result<void> cycleInput::Close() {
  closed_.store(true, std::memory_order_release);
  return core::Ok();
}

// Takes no lock, so the caller must keep it from running during Next. dropped_ makes a later Next
// report ErrNoData once instead of scraping again at once.
void cycleInput::dropReading() {
  if (!parser_) return;
  parser_.reset();
  endReading();
  emitter_->abortScrape();
  dropped_ = true;
}

core::Result<std::unique_ptr<Event>> cycleInput::Next(const Context& ctx) {
  // 1, 2. The hand-out of a finished reading.
  if (auto ev = emitter_->next()) return ev;
  // (A reading whose first pieces went out goes on.)
  if (!parser_ && emitter_->handingOut()) {
    emitter_->clearHandingOut();
    return std::unexpected(ErrNoData);
  }
  if (dropped_ && !parser_) {
    dropped_ = false;
    return std::unexpected(ErrNoData);
  }
  // 3. A new reading.
  if (!parser_) {
    // Checked after the hand-out above, so events of a finished reading still go out after Close.
    if (closed()) return std::unexpected(ErrExhausted);
    auto p = startReading(ctx);
    // parser_ stays empty on failure, so the next call tries a new reading.
    if (!p) return std::unexpected(p.error());
    parser_ = std::move(*p);
    count_ = 0;
  }
  // 4. Samples until one makes an event.
  for (;;) {
    auto m = parser_->NextInto(sample_);
    if (m) {
      // Samples turned away here are not counted and do not end the call.
      if (!admitted(whitelist_, blacklist_, sample_.name)) continue;
      ++count_;
      if (auto ev = emitter_->observe(sample_)) return ev;
      // The scrape packed a piece full: its metric events go first.
      if (auto ev = emitter_->next()) return ev;
      continue;
    }
    // 5. The end of the reading.
    tellCut(logName_, *parser_);
    // Must come before the reset, as it still needs the parser.
    readingEnded(*parser_);
    parser_.reset();
    endReading();
    if (!core::Is(m.error(), ErrEndOfStream)) {
      emitter_->abortScrape();
      readingFailed(m.error());
      logger().Warn().Printf("failed to read body of prometheus response. {}", m.error().Message());
      return std::unexpected(m.error());
    }
    // A reading that ends after Close is discarded, even when it was read whole.
    if (closed()) {
      emitter_->abortScrape();
      return std::unexpected(ErrExhausted);
    }
    emitter_->endOfScrape();
    readingAnswered();
    logger().Debug().Printf("{} - forwarded {} metrics", logName_, count_);
    if (auto ev = emitter_->next()) return ev;
    // With nothing to hand out, the mark is cleared here; otherwise the next call could report
    // ErrNoData a second time for the same reading.
    emitter_->clearHandingOut();
    return std::unexpected(ErrNoData);
  }
}

}  // namespace quorvand::pipeline::input::prometheus

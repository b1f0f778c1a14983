/*
 * Spreads one stream of events over a set of Splunk writers keyed by expanded index, making a
 * writer when its index first turns up. Publish expands the index, then tries the quick path
 * through the map outs_; on a miss it takes the map's exclusive lock, looks again and creates,
 * initializes and adds the writer. Flush walks the same map under a shared lock. When a clean
 * period is set, a second thread runs cleaning passes until Close cancels ctx_, joins that thread
 * and then closes the writers, in that order.
 */
#include "pipeline/output/splunk/separator.h"

#include <fmt/format.h>

#include "core/metrics/metrics.h"
#include "core/thread_start.h"
#include "core/httpx/header.h"
#include "core/text/text.h"
#include "core/timer.h"
#include "pipeline/context.h"
#include "pipeline/output/httpout/hec/metrics.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::splunk {

namespace {

// The default writer uses up no label, as its ID is built without indexLabel_: i0 to i255 keep
// their names and i256 becomes "other".
constexpr int64_t kIndexLabels = 256;

const core::log::Logger& packageLogger() {
  static const core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/splunk");
  return l;
}

}  // namespace

core::Result<std::shared_ptr<SplunkIndexSeparator>> NewSplunkIndexSeparator(WriterConfig conf,
                                                                           core::Duration cleanPeriod,
                                                                           core::Clock& clock) {
  std::shared_ptr<SplunkIndexSeparator> s(new SplunkIndexSeparator());
  s->ctx_ = core::WithCancel(core::Background());
  s->indexLabel_ = core::metrics::NewLabelBound(
      fmt::format("splunk index separator ({})", core::httpx::TrimSpace(conf.ID)), "index", kIndexLabels);
  s->conf_ = std::move(conf);
  s->cleanPeriod_ = cleanPeriod;
  s->clock_ = &clock;

  // A copy, because conf_ stays the pattern for later writers. With ID "thread=0 " the default
  // writer's becomes "thread=0 index=%- ".
  WriterConfig first = s->conf_;
  first.ID = s->conf_.ID + "index=%- ";
  auto w = NewSplunkPipelineOutput(std::move(first), clock);
  if (auto r = w->Initialize(pipeline::Context(core::Background(), w->Name())); !r) {
    s->ctx_.Cancel();
    return core::Fail(fmt::format("failed to initialize Splunk output. {}", r.error().Message()));
  }
  s->outs_.add("", w, s->nowSeconds());
  // The thread gets a raw pointer: a shared one would keep the separator alive and its destructor
  // from running. Close joins the thread before the members go.
  if (cleanPeriod > core::Duration{}) {
    // Without a thread unused outputs stay open; the rest runs on.
    if (auto t = core::StartThread("the unused outputs' cleaner", [raw = s.get()] { raw->cleaner(); }))
      s->cleaner_ = std::move(*t);
  }
  return s;
}

SplunkIndexSeparator::~SplunkIndexSeparator() { (void)Close(); }

int64_t SplunkIndexSeparator::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

void SplunkIndexSeparator::Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) {
  if (!event) return;
  const pipeline::EventFields* sets[] = {event->BaseFields.get(), event->EventFields.get()};
  event->EditAnnotations().Index =
      pipeline::TemplateString(event->Annotations.Index, sets, nullptr, std::nullopt, event->Annotations, false);
  // A copy, since the fallback clears the annotation and a writer takes the event over.
  const std::string index = event->Annotations.Index;
  if (publishExistingIndex(ctx, index, event)) return;
  publishNotExistingIndex(ctx, index, std::move(event));
}

// Takes the event by reference and moves it out only when a writer is found, so after false
// Publish still owns it for the slow path.
bool SplunkIndexSeparator::publishExistingIndex(const pipeline::Context& ctx, const std::string& index,
                                                std::unique_ptr<pipeline::Event>& event) {
  std::shared_ptr<writer> w = outs_.touch(index, nowSeconds());
  if (!w) return false;
  // Outside the lock: a full queue holds up only this index's publishers.
  w->Publish(ctx, std::move(event));
  return true;
}

void SplunkIndexSeparator::publishNotExistingIndex(const pipeline::Context& ctx, const std::string& index,
                                                   std::unique_ptr<pipeline::Event> event) {
  std::shared_ptr<writer> chosen;
  {
    // Held through Initialize, so two publishers of the same new index make one writer: the second
    // finds it in the map.
    std::unique_lock lock(outs_.mutex);
    if (outs_.closing) {
      lock.unlock();
      event->Refuse();
      return;
    }
    if (auto it = outs_.outputs.find(index); it != outs_.outputs.end()) {
      chosen = it->second.v;
    } else {
      const std::string label = indexLabel_.Value(index);
      WriterConfig conf = conf_;
      conf.ID = fmt::format("{}index={} ", conf_.ID, label);
      auto w = NewSplunkPipelineOutput(std::move(conf), *clock_);
      const std::string own = core::metrics::LabelValue(index);
      // With the labels used up, index i299 counts under "index=other " but logs as "index=i299 ".
      // This is set before Initialize.
      if (label != own) w->setLogIdentity(fmt::format("{}index={} ", conf_.ID, own));
      if (auto r = w->Initialize(pipeline::Context(core::Background(), w->Name())); !r) {
        packageLogger().Warn().Printf("failed to create a dedicated splunk output for index {}. {}", index,
                                      r.error().Message());
        // The default writer takes the event with its index emptied. The failed writer is not
        // added to the map, so the next event for this index tries again.
        event->EditAnnotations().Index.clear();
        if (auto def = outs_.outputs.find(std::string_view{}); def != outs_.outputs.end()) chosen = def->second.v;
      } else {
        outs_.add(index, w, nowSeconds());
        httpout::hec::separatorFanoutGauge().get()->Store(static_cast<int64_t>(outs_.outputs.size()));
        chosen = std::move(w);
      }
    }
  }
  if (!chosen) {
    event->Refuse();
    return;
  }
  chosen->Publish(ctx, std::move(event));
}

void SplunkIndexSeparator::Flush(const pipeline::Context& ctx, bool wait) {
  if (!wait) {
    std::shared_lock lock(outs_.mutex);
    for (auto& [_, w] : outs_.outputs) w.v->Flush(ctx, false);
    return;
  }
  // One budget for all the writers.
  auto [bounded, release] = pipeline::WithFlushBudget(ctx);
  {
    std::shared_lock lock(outs_.mutex);
    // Writers are flushed one after another on what is left of the budget; a publisher of a new
    // index waits for the lock meanwhile.
    for (auto& [_, w] : outs_.outputs) w.v->Flush(bounded, true);
  }
  release();
}

core::Result<void> SplunkIndexSeparator::Close() {
  // Cancelling comes first, or the join would wait on a ticker loop that does not end.
  ctx_.Cancel();
  if (cleaner_.joinable()) cleaner_.join();
  outs_.closeAll([](const std::string& index, const core::Error& err) {
    packageLogger().Warn().Printf("failed to close splunk output for index {}. {}", index, err.Message());
  });
  return core::Ok();
}

std::vector<std::string> SplunkIndexSeparator::indexes() const { return outs_.keys(); }

std::shared_ptr<writer> SplunkIndexSeparator::writerOf(const std::string& index) const { return outs_.get(index); }

void SplunkIndexSeparator::cleaner() {
  core::Ticker ticker(cleanPeriod_, *clock_);
  while (ticker.C().Receive(ctx_)) clean();
}

void SplunkIndexSeparator::clean() { outs_.clean(nowSeconds(), cleanPeriod_, packageLogger()); }

}  // namespace quorvand::pipeline::output::splunk

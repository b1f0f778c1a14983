/*
 * Routes each event to the writer of its data stream, making that writer when the stream first
 * appears. Publish settles the stream name, tries the writers already in outs_, and on a miss goes
 * on to a path that looks again and creates under the exclusive lock. A first writer, keyed by the
 * configured text as written, is made up front and stands in for streams whose own writer cannot
 * start. A background thread cleans out unused writers, and Close ends it before closing the rest.
 */
#include "pipeline/output/elasticsearch/separator.h"

#include <fmt/format.h>

#include <vector>

#include "core/text/text.h"
#include "core/thread_start.h"
#include "core/timer.h"
#include "pipeline/context.h"
#include "pipeline/output/httpout/esbulk/metrics.h"
#include "pipeline/template.h"

namespace quorvand::pipeline::output::elasticsearch {

namespace {

constexpr int64_t kDataStreamLabels = 256;

const core::log::Logger& packageLogger() {
  static const core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/elasticsearch");
  return l;
}

// Text of nothing but white space gives an empty view. For " a b " the ends are 1 and 3, so 3
// characters are kept.
std::string_view trimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

}  // namespace

core::Result<std::shared_ptr<DataStreamSeparator>> NewElasticSearchDataStreamSeparator(
    std::shared_ptr<core::httpx::Client> client, const std::string& id, core::Duration cleanPeriod,
    const std::string& outputName, OutputConfig config, core::Clock& clock) {
  std::shared_ptr<DataStreamSeparator> s(new DataStreamSeparator());
  s->ctx_ = core::WithCancel(core::Background());
  // The id is trimmed for this name only: "thread=0 " shows as "(thread=0)", while the writers'
  // identities keep its trailing space as a divider.
  s->dataStreamLabel_ = core::metrics::NewLabelBound(
      fmt::format("elasticsearch data stream separator ({})", trimSpace(id)), "datastream", kDataStreamLabels);
  s->outputName_ = outputName;
  s->client_ = std::move(client);
  s->id_ = id;
  s->config_ = std::move(config);
  s->cleanPeriod_ = cleanPeriod;
  s->clock_ = &clock;

  const std::string first = s->config_.DataStream;
  auto w = NewElasticSearchPipelineOutput(
      s->client_, fmt::format("{}datastream={} ", id, s->dataStreamLabel_.Value(first)), outputName, s->config_, clock);
  if (auto r = w->Initialize(pipeline::Context(core::Background(), w->Name())); !r) {
    s->ctx_.Cancel();
    return core::Fail(r.error());
  }
  // Stored under the unexpanded text, the key by which publishNotExistingIndex later finds its
  // fallback.
  s->outs_.add(first, w, s->nowSeconds());
  // The thread starts last because it uses the clock, the period and outs_ through a raw pointer.
  // The destructor joins it through Close, so the pointer stays valid for as long as the thread
  // runs.
  if (cleanPeriod > core::Duration{}) {
    // Without a thread unused outputs stay open; the rest runs on.
    if (auto t = core::StartThread("the unused outputs' cleaner", [raw = s.get()] { raw->cleaner(); }))
      s->cleaner_ = std::move(*t);
  }
  return s;
}

DataStreamSeparator::~DataStreamSeparator() { (void)Close(); }

// Fractions of a second are cut off. The times of use and of cleaning both come from here, which
// keeps them comparable.
int64_t DataStreamSeparator::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
}

void DataStreamSeparator::Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) {
  if (!event) return;
  // An index set on the event goes before the configured one; either may hold placeholders, which
  // are expanded next.
  if (event->Annotations.Index.empty()) event->EditAnnotations().Index = config_.DataStream;
  const pipeline::EventFields* sets[] = {event->BaseFields.get(), event->EventFields.get()};
  event->EditAnnotations().Index =
      pipeline::TemplateString(event->Annotations.Index, sets, nullptr, std::nullopt, event->Annotations, true);
  // A copy of its own, so that the name stays valid once the event has been moved on to a writer.
  const std::string stream = event->Annotations.Index;
  if (publishExistingIndex(ctx, stream, event)) return;
  publishNotExistingIndex(ctx, stream, std::move(event));
}

// Takes the event by reference and moves it only when a writer is found; after false the caller
// still owns it.
bool DataStreamSeparator::publishExistingIndex(const pipeline::Context& ctx, const std::string& stream,
                                               std::unique_ptr<pipeline::Event>& event) {
  std::shared_ptr<elasticsearch> w = outs_.touch(stream, nowSeconds());
  if (!w) return false;
  // Outside the lock: a full queue holds up only this stream's publishers.
  w->Publish(ctx, std::move(event));
  return true;
}

void DataStreamSeparator::publishNotExistingIndex(const pipeline::Context& ctx, const std::string& stream,
                                                  std::unique_ptr<pipeline::Event> event) {
  std::shared_ptr<elasticsearch> chosen;
  {
    // Held from the lookup to the insertion, so two publishers of one new stream cannot each make
    // a writer.
    std::unique_lock lock(outs_.mutex);
    if (outs_.closing) {
      lock.unlock();
      event->Refuse();
      return;
    }
    // Another publisher may have added the writer after the first lookup missed and before this
    // lock was taken.
    if (auto it = outs_.outputs.find(stream); it != outs_.outputs.end()) {
      chosen = it->second.v;
    } else {
      OutputConfig conf = config_;
      conf.DataStream = stream;
      const std::string label = dataStreamLabel_.Value(stream);
      auto w = NewElasticSearchPipelineOutput(client_, fmt::format("{}datastream={} ", id_, label), outputName_,
                                              std::move(conf), *clock_);
      const std::string own = core::metrics::LabelValue(stream);
      // Done before Initialize, because that starts the task thread, which reads the log.
      if (label != own) w->setLogIdentity(fmt::format("{}datastream={} ", id_, own));
      if (auto r = w->Initialize(pipeline::Context(core::Background(), w->Name())); !r) {
        packageLogger().Warn().Printf("failed to create a dedicated elasticsearch output for datastream {}. {}",
                                      stream, r.error().Message());
        // The event then goes to the first writer's data stream. The failed writer is not stored,
        // so the stream's next event tries to make one again. If the first writer is gone too,
        // `chosen` stays empty and the event is refused below.
        if (auto first = outs_.outputs.find(config_.DataStream); first != outs_.outputs.end()) chosen = first->second.v;
      } else {
        outs_.add(stream, w, nowSeconds());
        chosen = w;
      }
      httpout::esbulk::separatorFanoutGauge().get()->Store(static_cast<int64_t>(outs_.outputs.size()));
    }
  }
  if (!chosen) {
    event->Refuse();
    return;
  }
  chosen->Publish(ctx, std::move(event));
}

void DataStreamSeparator::Flush(const pipeline::Context& ctx, bool wait) {
  std::shared_lock lock(outs_.mutex);
  // Holding the lock here is cheap: a writer's Flush queues a marker, or returns at once when its
  // queue is full, and does not wait for room or for the post.
  for (auto& [_, w] : outs_.outputs) w.v->Flush(ctx, wait);
}

core::Result<void> DataStreamSeparator::Close() {
  ctx_.Cancel();
  // Joined before closeAll, so that no cleaning pass runs beside the closing. A repeated call
  // finds nothing to join.
  if (cleaner_.joinable()) cleaner_.join();
  outs_.closeAll([](const std::string& stream, const core::Error& err) {
    packageLogger().Warn().Printf("failed to close elasticsearch output for datastream {}. {}", stream,
                                  err.Message());
  });
  return core::Ok();
}

std::vector<std::string> DataStreamSeparator::streams() const { return outs_.keys(); }

void DataStreamSeparator::cleaner() {
  // One pass per period: with 150 s, an output last used at second 1 has been idle 149 s at the
  // first pass and 299 s at the second. Cancelling ctx_ ends the wait and with it the loop.
  core::Ticker ticker(cleanPeriod_, *clock_);
  while (ticker.C().Receive(ctx_)) clean();
}

void DataStreamSeparator::clean() { outs_.clean(nowSeconds(), cleanPeriod_, packageLogger()); }

}  // namespace quorvand::pipeline::output::elasticsearch

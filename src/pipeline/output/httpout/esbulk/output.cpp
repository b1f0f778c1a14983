/*
 * Builds one Elasticsearch output thread and feeds its events to the batching engine. New wires
 * everything up front: per-stream metrics, the hooks the engine calls back, request routing,
 * transport and encoder, without starting an engine. The engine is made lazily by armed(), reached
 * from Initialize and Publish; Flush and Close only look at the pointer and pass on null when
 * nothing started. Publish encodes an event to a record and hands it over, and a refusal goes back
 * to the event's source. The hooks share the metrics family set and gauges by shared_ptr, so a
 * callback keeps them alive itself.
 */
#include "pipeline/output/httpout/esbulk/output.h"

#include "pipeline/loss/loss.h"
#include "pipeline/output/httpout/common/engine_output.h"
#include "pipeline/output/httpout/esbulk/hook.h"
#include "pipeline/output/httpout/esbulk/secondary.h"
#include "pipeline/output/httpout/esbulk/transport.h"

namespace quorvand::pipeline::output::httpout::esbulk {

std::unique_ptr<Output> New(const core::Context& ctx, Config conf) {
  const std::string prefix = httpout::LogPrefix(conf.OutputName, conf.ID);
  std::unique_ptr<Output> o(
      new Output(core::log::ForName("quorvand/pipeline/output/elasticsearch").WithPrefix(prefix)));
  // Refers to the logger owned by log_, which lives on the heap and, as the first member declared,
  // is destroyed last.
  const core::log::Logger& log = *o->log_;
  o->name_ = conf.OutputName;
  o->ctx_ = ctx;
  o->client_ = conf.Client;
  o->failedEvents_ = conf.FailedEventsDataStream;

  o->families_ = std::make_shared<familySet>(familyConf{.ID = conf.ID,
                                                        .DefaultDataStream = conf.Encoder.DefaultDataStream,
                                                        .MaxPartitions = conf.Engine.MaxPartitions,
                                                        .MaxCompressed = conf.Engine.MaxCompressed,
                                                        .MaxEvents = conf.Engine.MaxEvents},
                                             log);
  // Makes the default stream's family at once: streams past the cap are charged to it, and its
  // series exist before the first event.
  o->families_->For(conf.Encoder.DefaultDataStream);
  o->gauges_ = newEngineDiagGauges(conf.ID);

  auto fams = o->families_;
  auto gauges = o->gauges_;
  httpout::Hooks& h = o->hooks_;
  // Each callback gets the origin, the stream that rejected the records, so re-route figures land
  // in that stream's family and not in one for the failed-events stream.
  h.Secondary = NewSecondary(SecondaryConfig{
      .Log = o->log_.get(),
      .Client = conf.Client,
      .GzipLevel = static_cast<int>(conf.Engine.GzipLevel),
      .Backoff = conf.Backoff,
      .Owner = conf.ID,
      .OnDelivered = [fams](const std::string& origin, int retries, int64_t bytes,
                            int64_t events) { fams->For(origin).OnDelivered(retries, bytes, events); },
      .OnTook = [fams](const std::string& origin, double seconds) { fams->For(origin).OnTook(seconds); },
      .OnItemFailures = [fams](const std::string& origin,
                               int64_t failures) { fams->For(origin).OnItemFailures(failures); },
  });
  h.Interpret = interpretHook(
      Interpreter(InterpreterConfig{.FailedEventsDataStream = conf.FailedEventsDataStream, .Now = {}}), log,
      [fams](const std::string& stream, const BulkObservation& obs) { fams->For(stream).OnObservation(obs); });
  h.OnOutcome = [fams](const httpout::Batch& b, const httpout::DeliveryOutcome& out) {
    fams->For(b.Partition()).OnOutcome(b, out, std::chrono::system_clock::now());
  };
  h.OnPartitionCount = [gauges](int n) {
    gauges->partitions.store(n);
    // This gauge is process-wide, so each thread's store replaces the value another thread left
    // there.
    separatorFanoutGauge().get()->Store(n);
  };
  h.OnBudgetUsed = [gauges](int64_t n) { gauges->budget.store(n); };
  h.OnFailingPartitions = [gauges](int64_t n) { gauges->failing.store(n); };
  // A record the engine did not take after Publish returned (one it held
  // back in a publish group, or kept for a task that must not wait): given
  // back through its callback, as Publish gives back a refused event.
  h.OnRefused = [](httpout::Record& r) {
    ClosingAborted();
    // The target lookup gives null when the record's callback is of another type; such a record is
    // only counted.
    if (const auto* cb = r.Meta.Ack.target<pipeline::AckCallback>()) cb->Refuse();
  };

  requestRouter().register_(conf.ID, o->families_);
  if (conf.InstallRequestHook && conf.Client) {
    // The hook captures nothing of this thread: the router picks the family set by the request's
    // owner label, so one hook serves threads sharing a client.
    conf.Client->SetOnRequest([](const core::httpx::RequestInfo& info) { requestRouter().onRequest(info); });
  }

  httpout::EngineConfig& ec = o->engineConf_;
  // Empties conf.Engine, so the family limits and the re-route's gzip level are read from it
  // above, and later code reads ec. The name, output name and logger set next replace what the
  // caller put there.
  ec = std::move(conf.Engine);
  ec.Name = prefix;
  ec.OutputName = conf.OutputName;
  ec.Log = log;

  // A level of 0 turns compression off; other values, -1 included, turn it on.
  o->transport_ = NewTransport(
      TransportConfig{.Log = log, .Client = conf.Client, .Gzip = ec.GzipLevel != 0, .Owner = conf.ID});
  o->encoder_ = Encoder(std::move(conf.Encoder));
  return o;
}

Output::~Output() {
  // The engine's tasks read the hooks and the transport: end them first.
  owned_.reset();
}

httpout::Engine* Output::armed() {
  if (auto* e = engine_.load(std::memory_order_acquire)) return e;
  // Concurrent first callers wait here until one has built the engine; the release store pairs
  // with the acquire loads, so whoever sees the pointer sees a finished engine.
  std::call_once(initOnce_, [this] {
    owned_ = httpout::NewEngine(ctx_, engineConf_, transport_, hooks_);
    engine_.store(owned_.get(), std::memory_order_release);
  });
  return engine_.load(std::memory_order_acquire);
}

core::Result<void> Output::Initialize(const pipeline::Context&) {
  armed();
  return core::Ok();
}

void Output::Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) {
  if (!event) return;
  httpout::Engine* engine = armed();
  Encoded enc = encoder_.Encode(*event);
  switch (enc.Outcome) {
    case EncodeOutcome::Unsupported:
      log_->Warn().Printf("Event has metrics, but this output does not support metrics");
      break;
    case EncodeOutcome::Failed:
      log_->Warn().Printf("failed to encode an event; dropping it (acknowledged): {}{}",
                          enc.Err ? enc.Err->Message() : std::string(), loss::Events("unencodable", 1));
      break;
    case EncodeOutcome::Encoded:
    case EncodeOutcome::Skipped:
      break;
  }
  // Whatever the outcome the record keeps the event's place in the
  // acknowledgement order; one without payload is never posted.
  if (engine->Publish(ctx, std::move(enc.Record))) return;
  ClosingAborted();
  // Only the record was moved into the engine, so the event is still owned here and can be given
  // back.
  event->Refuse();
}

void Output::Flush(const pipeline::Context& ctx, bool wait) {
  common::FlushEngine(engine_.load(std::memory_order_acquire), ctx, wait);
}

core::Result<void> Output::Close() { return common::CloseEngine(engine_.load(std::memory_order_acquire)); }

}  // namespace quorvand::pipeline::output::httpout::esbulk

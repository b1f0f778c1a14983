#include "pipeline/output/httpout/hec/output.h"

#include "pipeline/loss/loss.h"
#include "pipeline/output/httpout/hec/confirm.h"
#include "pipeline/output/httpout/hec/hook.h"
#include "pipeline/output/httpout/hec/repair.h"
#include "pipeline/output/httpout/hec/transport.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

// A record the engine did not take (it closed): counted under its
// partition (the expanded index when the engine partitions by index;
// otherwise every key counts in one family) and given back unsent through
// the callback the engine left in it. False when it carries none.
bool giveBack(familySet& families, httpout::Record& r) {
  families.For(r.Meta.Partition).closingAborted->Increment();
  const auto* cb = r.Meta.Ack.target<pipeline::AckCallback>();
  if (cb == nullptr) return false;
  cb->Refuse();
  return true;
}

constexpr int64_t kConfirmWindow = 64;
constexpr int64_t kFailureWarnThreshold = 2;
constexpr core::Duration kPollSpacing = std::chrono::milliseconds(250);
constexpr core::Duration kOutage = std::chrono::seconds(10);

}  // namespace

core::log::Logger threadLogger(std::string_view outputName, std::string_view id) {
  return core::log::ForName("quorvand/pipeline/output/splunk").WithPrefix(httpout::LogPrefix(outputName, id));
}

std::unique_ptr<Output> New(const core::Context& ctx, Config conf) {
  core::log::Logger log = threadLogger(conf.OutputName, conf.ID);
  std::unique_ptr<Output> o(new Output(log));
  o->name_ = conf.OutputName;
  o->ctx_ = ctx;
  o->incorrectIndex_ = conf.IncorrectIndex;

  auto conns = newConnTimers(conf.ClientID);
  familyConf fc{.ID = conf.ID,
                .PartitionByIndex = conf.Encoder.PartitionByIndex,
                .MaxPartitions = conf.Engine.MaxPartitions,
                .BatchSize = conf.Engine.MaxCompressed,
                .MaxEvents = conf.Engine.MaxEvents,
                .AckEnabled = conf.AckEnabled};
  o->families_ = std::make_shared<familySet>(std::move(fc), log, conns, conf.CapWatch);
  o->families_->For("");

  if (conf.IncorrectIndex != IncorrectIndexBehavior::Retry) {
    o->rejected_ = conf.RejectedIndexes ? conf.RejectedIndexes
                                        : std::make_shared<hec::RejectedIndexes>(hec::RejectedIndexes::kTTL,
                                                                                 conf.Engine.MaxPartitions);
  }

  o->gauges_ = newEngineDiagGauges(conf.ID);
  auto fams = o->families_;
  auto gauges = o->gauges_;
  httpout::Hooks& h = o->hooks_;
  // The transport sends an uncompressed body from the records themselves.
  h.PlainFromRecords = true;
  h.Interpret = interpretHook(Interpreter{conf.IncorrectIndex}, log, o->rejected_, conf.Unproven);
  h.OnVerdict = [fams](const httpout::TransitionResult& v) { fams->For("").OnVerdict(v); };
  h.OnOutcome = [fams](const httpout::Batch& b, const httpout::DeliveryOutcome& out) {
    fams->For(b.Partition()).OnOutcome(b, out, core::RealClock().Now());
  };
  if (conf.Encoder.PartitionByIndex) {
    h.OnPartitionCount = [gauges](int n) {
      gauges->partitions.store(n);
      separatorFanoutGauge().get()->Store(n);
    };
  } else {
    h.OnPartitionCount = [gauges](int n) { gauges->partitions.store(n); };
  }
  // Called at every record's budget charge: once the gauge exists it is
  // stored straight away, without the once-only latch (whose every pass
  // takes a process-wide lock).
  h.OnBudgetUsed = [gauges](int64_t n) {
    if (core::metrics::Gauge* g = gauges->budget.gauge()) {
      g->Store(n);
    } else {
      gauges->budget.store(n);
    }
  };
  h.OnFailingPartitions = [gauges](int64_t n) { gauges->failing.store(n); };
  // A record held back in a publish group and not taken once the group
  // ended: counted and given back as a refused publish is below.
  h.OnRefused = [fams](httpout::Record& r) { (void)giveBack(*fams, r); };

  if (conf.AckEnabled) {
    h.Confirm = NewConfirm(ConfirmConfig{
        .Client = conf.Client,
        .Log = log,
        .Owner = conf.ID,
        .AckPath = conf.AckPath,
        .AckTimeout = conf.AckTimeout,
        .WaitTimerFor = [fams](std::string_view partition) { return fams->For(partition).ackRequestsTime; },
        .MissingAckIDFor = [fams](std::string_view partition) { return fams->For(partition).ackMissingID; },
        .Channel = conf.AckChannel ? conf.AckChannel : std::make_shared<hec::AckChannel>(),
        .pollSpacing = kPollSpacing,
        .outage = kOutage,
    });
  }

  requestRouter().register_(conf.ID, o->families_);
  if (conf.InstallRequestHook && conf.Client) {
    conf.Client->SetOnRequest([](const core::httpx::RequestInfo& info) { requestRouter().onRequest(info); });
  }

  o->transport_ = NewTransport(TransportConfig{.Client = conf.Client,
                                               .Log = log,
                                               .Owner = conf.ID,
                                               .PostPath = conf.PostPath,
                                               .Gzip = conf.Engine.GzipLevel != 0});

  httpout::EngineConfig& ec = o->engineConf_;
  ec = std::move(conf.Engine);
  ec.Name = httpout::LogPrefix(conf.OutputName, conf.ID);
  ec.OutputName = conf.OutputName;
  ec.Log = log;
  ec.FailureWarnThreshold = kFailureWarnThreshold;
  if (conf.AckEnabled && ec.ConfirmWindow <= 0) ec.ConfirmWindow = kConfirmWindow;

  o->encoder_ = Encoder(conf.Encoder);
  return o;
}

httpout::Engine* Output::arm() {
  if (auto* e = engine_.load(std::memory_order_acquire)) return e;
  std::call_once(initOnce_, [this] {
    owned_ = httpout::NewEngine(ctx_, engineConf_, transport_, hooks_);
    engine_.store(owned_.get(), std::memory_order_release);
  });
  return engine_.load(std::memory_order_acquire);
}

core::Result<void> Output::Initialize(const pipeline::Context&) {
  arm();
  return core::Ok();
}

void Output::Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) {
  if (!event) return;
  httpout::Engine* engine = arm();
  // Encoded in place: the record is made here and moved into the engine.
  httpout::Record rec;
  switch (encoder_.EncodeInto(*event, rec, true)) {
    case EncodeOutcome::Encoded:
      // Nothing remembered (the usual case): no call, one load.
      if (!rejected_ || rejected_->size() == 0) break;
      switch (repairAtPublish(rejected_.get(), incorrectIndex_, event->Annotations.Index, rec)) {
        case repairOutcome::Dropped:
          invalidIndexDropCounter().get()->Increment();
          break;
        case repairOutcome::Redirected:
          invalidIndexRedirectCounter().get()->Increment();
          break;
        case repairOutcome::Unchanged:
          break;
      }
      break;
    case EncodeOutcome::IndexMissing:
      families_->For(rec.Meta.Partition).ignoredIndexRequired->Increment();
      break;
    case EncodeOutcome::Failed:
      // EncodeInto never fails: writing a record into memory cannot.
      log_.Warn().Printf("failed to encode an event; dropping it (acknowledged): {}{}", std::string(),
                         loss::Events("unencodable", 1));
      break;
    case EncodeOutcome::NothingToSend:
      break;
  }
  if (engine->Publish(ctx, std::move(rec))) return;
  // The record took the event's acknowledgement over (the event refuses
  // nothing any more) when it had one to take.
  if (!giveBack(*families_, rec)) event->Refuse();
}

void Output::Flush(const pipeline::Context& ctx, bool wait) {
  httpout::Engine* engine = engine_.load(std::memory_order_acquire);
  if (!engine) return;
  if (!wait) {
    engine->Flush(ctx, false);
    return;
  }
  auto [bounded, release] = pipeline::WithFlushBudget(ctx);
  engine->Flush(bounded, true);
  release();
}

core::Result<void> Output::Close() {
  httpout::Engine* engine = engine_.load(std::memory_order_acquire);
  if (!engine) return core::Ok();
  return engine->Close();
}

}  // namespace quorvand::pipeline::output::httpout::hec

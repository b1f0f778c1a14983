// Output: one thread of an Elasticsearch output on the batching delivery
// engine.
//
//   esbulk::Config conf;                       // filled by the output builder
//   conf.OutputName = "elasticsearch"; conf.ID = "thread=0 "; conf.Client = client;
//   conf.Encoder.DefaultDataStream = "logs-quorvand-{{agent.version}}";
//   auto out = esbulk::New(core::Background(), std::move(conf));
//   out->Publish(ctx, std::move(event));       // the first publish arms the engine
//   out->Flush(ctx, true);
//   out->Close();
//
// Each event becomes a bulk record partitioned by its data stream; the
// engine batches, compresses and posts the records to "/<stream>/_bulk",
// judges the answers (rejected documents re-routed to the failed-events
// data stream when one is set) and acknowledges the events in source
// order. Events without anything to send (dropped, blank, metric values,
// unencodable) keep their place in that order and are acknowledged without
// a request. An event the engine does not take (it is closing, or the
// publishing context ended while it waited for room) is counted in
// "elasticsearch_post_closing_aborted_events" and given back
// (Event::Refuse), so that its input reads it again after a restart. The
// engine starts on Initialize or the first Publish; Publish, Flush and Close
// are safe from any task; the output is not reused after Close.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "pipeline/contracts.h"
#include "pipeline/output/httpout/backoff.h"
#include "pipeline/output/httpout/engine.h"
#include "pipeline/output/httpout/esbulk/encoder.h"
#include "pipeline/output/httpout/esbulk/metrics.h"

namespace quorvand::pipeline::output::httpout::esbulk {

// The settings of one output thread.
struct Config {
  std::string OutputName;
  // Label text of the thread ("key=value " pairs): log prefix, metric
  // labels and the owner of its requests.
  std::string ID;
  httpout::EngineConfig Engine;
  std::shared_ptr<core::httpx::Client> Client;
  EncoderConfig Encoder;
  // Empty: rejected events are dropped, not re-routed.
  std::string FailedEventsDataStream;
  // This thread installs the request router as the client's hook.
  bool InstallRequestHook = false;
  // Back-off of the failed-events re-route.
  httpout::Backoff Backoff = httpout::NewBackoff(std::chrono::seconds(5), std::chrono::seconds(30));
};

class Output final : public pipeline::Output, public pipeline::Closer {
 public:
  ~Output() override;
  std::string Name() const override { return name_; }
  // Starts the engine (once). Never fails.
  core::Result<void> Initialize(const pipeline::Context& ctx) override;
  void Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) override;
  // Nothing before the engine started.
  void Flush(const pipeline::Context& ctx, bool wait) override;
  // Closes the engine when it was started; Ok otherwise.
  core::Result<void> Close() override;

  // For tests: the engine settings, the engine once armed (null before),
  // the thread's metrics, client and failed-events stream.
  const httpout::EngineConfig& engineConfig() const { return engineConf_; }
  httpout::Engine* engine() const { return engine_.load(std::memory_order_acquire); }
  familySet& families() const { return *families_; }
  const std::shared_ptr<core::httpx::Client>& client() const { return client_; }
  const std::string& failedEventsDataStream() const { return failedEvents_; }

 private:
  friend std::unique_ptr<Output> New(const core::Context& ctx, Config conf);
  explicit Output(core::log::Logger log) : log_(std::make_shared<const core::log::Logger>(std::move(log))) {}
  httpout::Engine* armed();

  std::shared_ptr<const core::log::Logger> log_;
  std::string name_;
  core::Context ctx_;
  httpout::EngineConfig engineConf_;
  httpout::Transport transport_;
  httpout::Hooks hooks_;
  Encoder encoder_;
  std::shared_ptr<familySet> families_;
  std::shared_ptr<engineDiagGauges> gauges_;
  std::shared_ptr<core::httpx::Client> client_;
  std::string failedEvents_;
  std::once_flag initOnce_;
  // Declared last: the engine goes first, before what its hooks read.
  std::unique_ptr<httpout::Engine> owned_;
  std::atomic<httpout::Engine*> engine_{nullptr};
};

// Builds the thread's output (logger, metrics, hooks, request routing,
// transport, engine settings, encoder); starts nothing and never fails.
// `ctx` is what the engine runs under.
std::unique_ptr<Output> New(const core::Context& ctx, Config conf);

}  // namespace quorvand::pipeline::output::httpout::esbulk

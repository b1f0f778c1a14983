// Output: one thread of a Splunk HTTP Event Collector output on the
// batching delivery engine.
//
//   hec::Config conf;                          // filled by the output builder
//   conf.OutputName = "splunk"; conf.ID = "thread=0 "; conf.Client = client;
//   conf.PostPath = "/services/collector/event";
//   auto out = hec::New(core::Background(), std::move(conf));
//   out->Publish(ctx, std::move(event));       // the first publish arms the engine
//   out->Flush(ctx, true);
//   out->Close();
//
// Each event is encoded into a HEC record, repaired at once when its index
// is remembered as rejected, and handed to the engine, which batches,
// compresses, posts, interprets the answers, waits for the indexer
// acknowledgement of each batch when AckEnabled (confirm.h) and
// acknowledges the events in source order. An event the engine does not
// take (it is closing, or the publishing context ended while it waited for
// room) is counted in
// "splunk_post_closing_aborted_events" and given back (Event::Refuse), so
// that its input reads it again after a restart. The engine starts on
// Initialize or the first Publish, whichever comes first. Publish, Flush and
// Close are safe from any task; the output is not reused after Close.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "pipeline/contracts.h"
#include "pipeline/output/httpout/engine.h"
#include "pipeline/output/httpout/hec/ack_channel.h"
#include "pipeline/output/httpout/hec/encoder.h"
#include "pipeline/output/httpout/hec/interpret.h"
#include "pipeline/output/httpout/hec/metrics.h"
#include "pipeline/output/httpout/hec/rejected_indexes.h"
#include "pipeline/output/httpout/hec/unproven.h"

namespace quorvand::pipeline::output::httpout::hec {

// The settings of one output thread.
struct Config {
  std::string OutputName;
  // Label text of the thread ("key=value " pairs): log prefix, metric
  // labels and the owner of its requests.
  std::string ID;
  httpout::EngineConfig Engine;
  std::shared_ptr<core::httpx::Client> Client;
  std::string PostPath;
  std::string AckPath;
  bool AckEnabled = false;
  core::Duration AckTimeout{};
  EncoderConfig Encoder;
  IncorrectIndexBehavior IncorrectIndex = IncorrectIndexBehavior::RedirectToDefault;
  // Shared by the threads of an output; made per thread when absent.
  std::shared_ptr<hec::RejectedIndexes> RejectedIndexes;
  // The request channel's acknowledgement ids, shared by the threads of an
  // output; made per thread when absent.
  std::shared_ptr<hec::AckChannel> AckChannel;
  // This thread installs the request observer on the client.
  bool InstallRequestHook = false;
  // Label text naming the client in the connection metrics.
  std::string ClientID;
  std::shared_ptr<hec::CapWatch> CapWatch;
  // Shared by the threads of one output; null: the thread's own.
  std::shared_ptr<hec::UnprovenAnswers> Unproven;
};

class Output final : public pipeline::Output, public pipeline::Closer {
 public:
  std::string Name() const override { return name_; }
  // Starts the engine (once). Never fails.
  core::Result<void> Initialize(const pipeline::Context& ctx) override;
  void Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) override;
  void Flush(const pipeline::Context& ctx, bool wait) override;
  // Closes the engine when it was started; Ok otherwise.
  core::Result<void> Close() override;

  // The engine settings after New, and the engine once armed (null
  // before): for tests.
  const httpout::EngineConfig& engineConfig() const { return engineConf_; }
  httpout::Engine* engine() const { return engine_.load(std::memory_order_acquire); }
  familySet& families() const { return *families_; }
  const std::shared_ptr<hec::RejectedIndexes>& rejected() const { return rejected_; }

 private:
  friend std::unique_ptr<Output> New(const core::Context& ctx, Config conf);
  explicit Output(core::log::Logger log) : log_(std::move(log)) {}
  httpout::Engine* arm();

  std::string name_;
  core::Context ctx_;
  httpout::EngineConfig engineConf_;
  httpout::Transport transport_;
  httpout::Hooks hooks_;
  Encoder encoder_;
  std::shared_ptr<familySet> families_;
  std::shared_ptr<engineDiagGauges> gauges_;
  IncorrectIndexBehavior incorrectIndex_ = IncorrectIndexBehavior::RedirectToDefault;
  std::shared_ptr<hec::RejectedIndexes> rejected_;
  core::log::Logger log_;
  std::once_flag initOnce_;
  std::unique_ptr<httpout::Engine> owned_;
  std::atomic<httpout::Engine*> engine_{nullptr};
};

// Builds the thread's output (metrics, logger, rejected-index memory, hooks,
// request routing, transport, engine settings, encoder); starts nothing.
// `ctx` is what the engine runs under.
std::unique_ptr<Output> New(const core::Context& ctx, Config conf);

// The thread's logger: the Splunk component logger headed by the output
// name and ID.
core::log::Logger threadLogger(std::string_view outputName, std::string_view id);

}  // namespace quorvand::pipeline::output::httpout::hec

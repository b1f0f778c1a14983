// The multi-output router: the output of a pipeline whose events name their
// own output (process statistics, Kubernetes events and watched objects put
// an output name into the event's Output annotation).
//
//   multi::Config conf{.AsyncEnabled = general.multioutputAsync.value_or(true),
//                      .AsyncBufferSize = general.multioutputAsyncBufferSize};
//   auto router = multi::New(input.Output, factory, conf);
//   pipelineBuilder.SetOutput(router);
//
// Each event goes to the output its Output annotation names. That output is
// built from the factory the first time the name is seen and kept until
// Close; with AsyncEnabled it sits behind an AsyncOutput queue
// (AsyncBufferSize events, 100 when 0 or less), so a slow named output
// drops events rather than hold up the pipeline (see async_output.h). Events
// without a name, with the default output's name, or with a name the
// factory does not know (it answers its default builder) go to the default
// output. A name whose output fails to build or initialize is warned about
// ("failed to construct the output <name>, retrying in 30s. <error>"); its
// events go to the default output, and the first event that names it 30 s or
// more later tries again.
//
// Close closes the default output and every named output at the same time
// and waits for all of them; a queued output is closed only after its
// sending task has ended. Events published after Close are refused (given
// back unacknowledged, so that their source reads them again after a
// restart); they never reach a closed output.
//
// Publish, Flush, RouteName and DefaultMetricsIndexFor are safe from any
// task; Close is called once, by the pipeline's close.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/contracts.h"
#include "pipeline/output/factory.h"
#include "pipeline/output/multi/async_output.h"
#include "pipeline/output/multi/drop_reporter.h"

namespace quorvand::pipeline::output::multi {

// How long a name whose output failed to build goes to the default output
// before it is tried again.
inline constexpr core::Duration kRetryFailedOutput = std::chrono::seconds(30);

// The [general] settings multioutput.async and multioutput.asyncBufferSize.
struct Config {
  // Named outputs get a queue (unset in the configuration means on).
  bool AsyncEnabled = false;
  // Capacity of each queue in events; 0 or less means 100.
  int64_t AsyncBufferSize = 0;
};

class multiOutput final : public OutputRouter, public OutputMetricsIndexDefaulter, public Closer {
 public:
  // See New.
  multiOutput(std::string defaultOutput, std::shared_ptr<Factory> f, Config conf, core::Clock& clock);
  ~multiOutput() override;

  // Builds the default output (once) and initializes it with ctx; answers
  // the first failure.
  core::Result<void> Initialize(const Context& ctx) override;
  // The default builder's name followed by "-multioutput".
  std::string Name() const override { return name_; }
  // Routes the event by its Output annotation (see the file comment). When
  // the default output was not built: warns "default output <name> is not
  // initialized, dropping event" and acknowledges the event.
  void Publish(const Context& ctx, std::unique_ptr<Event> event) override;
  // Flushes the default output, then every named output (through its
  // queue); with `wait` set under one flush budget (WithFlushBudget).
  void Flush(const Context& ctx, bool wait) override;
  // The name of the output that takes the event.
  std::string RouteName(const Event& event) override;
  // The default metrics index of the output `name` leads to.
  std::string DefaultMetricsIndexFor(std::string_view name) override;
  // Closes every output built (see the file comment). Always succeeds.
  core::Result<void> Close() override;

 private:
  struct outputEntry {
    std::shared_ptr<pipeline::Output> output;
    std::shared_ptr<AsyncOutput> async;  // null when queues are off
    std::string defaultMetricsIndex;
  };
  enum class routeKind { kDefault, kNone, kEntry };
  struct routeResult {
    routeKind kind = routeKind::kDefault;
    const outputEntry* entry = nullptr;  // stable: entries are never removed
  };

  void buildDefault();
  routeResult route(std::string_view n);

  const std::string defaultOutput_;
  std::shared_ptr<PipelineOutputBuilder> defaultBuilder_;
  std::string defaultName_;
  std::string name_;
  std::shared_ptr<Factory> f_;
  Config conf_;
  core::Clock& clock_;

  std::once_flag onceInitialize_;
  std::atomic<bool> built_{false};  // dOutput_, errInit_, dDefaultMetricsIndex_ are set
  std::shared_ptr<pipeline::Output> dOutput_;
  std::optional<core::Error> errInit_;
  std::string dDefaultMetricsIndex_;

  // Held shared by Publish and Flush, exclusively by Close to mark the
  // router closed once no publish is under way.
  std::shared_mutex closeMu_;
  std::atomic<bool> closed_{false};

  std::mutex l_;  // guards the three below
  std::map<std::string, outputEntry, std::less<>> outputs_;
  std::map<std::string, core::SteadyTime, std::less<>> failedOutputs_;
  std::set<std::string, std::less<>> defaultAliases_;
};

// A router whose default output is `defaultOutput` (the name of the input's
// own output) in the factory `f` (may be null: no named outputs then).
// `clock` times the retries and the queues' warnings and close (tests pass
// a FakeClock, which must outlive the router).
std::shared_ptr<multiOutput> New(std::string defaultOutput, std::shared_ptr<Factory> f, Config conf,
                                 core::Clock& clock = core::RealClock());

}  // namespace quorvand::pipeline::output::multi

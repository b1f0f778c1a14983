// The Prometheus discovery factory of the Kubernetes backend
// ("prometheus_discovery"): every pod of the node that an
// [input.prometheus::<name>] section's podSelector finds gets one scrape of
// that section's settings, and while no such pod runs on the node the
// section's literal endpoints may be scraped in its place.
//
//   auto f = prometheusdiscovery::NewFactory(config);   // fails when a target is invalid
//   watcherConfig.Factories.push_back(*f);
//   (*f)->Start();    // the fallback tasks
//   ...
//   (*f)->Close();    // ends them, closing a running fallback
//
// A pod whose own annotations declare endpoints (or switch it off) is left
// to the auto factory; it only counts as present here. Plan and builds run
// on the watcher's tasks; each fallback task is a task of its own, and
// reads the per-target counters atomically.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/metrics/metrics.h"
#include "core/task.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/watcher/factories/prometheusdiscovery/target.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery {

struct Config {
  std::string NodeName;
  // This instance is on the host's network.
  bool HostNetwork = false;
  // The environment name: prefixes sources and the gauge.
  std::string Product;
  // Copied into every scrape's fields when the scrape is built.
  std::shared_ptr<pipeline::EventFields> BaseFields;
  std::vector<Target> Targets;
  // Drives the fallback checks.
  core::Clock* Clock = &core::RealClock();
  // Called after every fallback check of a target (tests).
  std::function<void(const std::string& target)> OnCheck;
};

class Factory final : public pipeline::watcher::Factory, public pipeline::Closer {
 public:
  Factory(Config config, core::metrics::Gauge* rate);
  ~Factory() override;

  std::string Name() const override { return "prometheus_discovery"; }
  core::Result<std::vector<pipeline::watcher::Unit>> Plan(std::shared_ptr<const pipeline::watcher::Object> object) override;
  // One fallback task per target with fallback endpoints.
  void Start();
  // Ends the fallback tasks and waits for them; never fails.
  core::Result<void> Close() override;

  // Running units of the target (scrapes and markers).
  int64_t present(size_t target) const { return targets_[target]->present.load(); }

 private:
  struct state {
    Target target;
    std::atomic<int64_t> present{0};
  };

  core::Result<std::shared_ptr<pipeline::watcher::Handler>> build(const std::shared_ptr<state>& st,
                                                                  const client::PodInfo& pod, bool claimed,
                                                                  int64_t port, std::vector<std::string> urls);
  std::shared_ptr<pipeline::watcher::Handler> marker(const std::shared_ptr<state>& st, const client::PodInfo& pod);
  void fallbackLoop(const core::Context& ctx, const std::shared_ptr<state>& st);
  core::Result<std::shared_ptr<pipeline::Pipeline>> startFallback(const Target& t);

  const Config config_;
  std::vector<std::shared_ptr<state>> targets_;
  core::metrics::Gauge* const mRate_;
  std::mutex tasksMu_;  // guards tasks_
  std::vector<core::Task> tasks_;
};

// Validates every target (their errors joined, one per line) and registers
// the gauge <product>_handlers(name=prometheus_discovery).
core::Result<std::shared_ptr<Factory>> NewFactory(Config config);

}  // namespace quorvand::pipeline::input::kube::watcher::factories::prometheusdiscovery

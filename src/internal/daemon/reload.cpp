#include "internal/daemon/reload.h"

#include "configuration/managed.h"
#include "core/log/logger.h"
#include "internal/daemon/root_logger.h"
#include "core/text/text.h"
#include "pipeline/stop.h"

namespace quorvand::internal::daemon {
namespace {

using namespace std::chrono_literals;

}  // namespace

void ManagedPreferencesWarner::operator()(const configuration::Configuration& conf) {
  auto report = conf.ManagedPreferences();
  std::vector<std::string> problems = report ? report->Problems() : std::vector<std::string>{};
  std::string joined;
  for (size_t i = 0; i < problems.size(); ++i) joined += (i ? "\n" : "") + problems[i];
  if (joined == last_) return;
  last_ = joined;
  for (const auto& p : problems) logger().Warn().Printf("managed preferences {}: {}", report->Path, p);
}

RunningReloader startReloader(const core::Context& ctx, configuration::Options confOptions,
                              const std::string& logLevelOverride, const std::string& environment,
                              ManagedPreferencesWarner& warner) {
  // The start-up load printed the notices about obsolete settings once.
  confOptions.PrintObsoleteNotices = false;
  std::string managed =
      confOptions.ManagedPreferences.empty() ? kDefaultManagedPreferences : confOptions.ManagedPreferences;
  RunningReloader r;
  r.reloader = std::make_unique<configuration::Reloader>(
      std::move(confOptions),
      std::vector<configuration::Reloader::Callback>{
          [logLevelOverride](const std::shared_ptr<const configuration::Configuration>& c) {
            c->ApplyLogLevels(logLevelOverride);
          },
          [&warner](const std::shared_ptr<const configuration::Configuration>& c) { warner(*c); },
      });
  const bool macos = environment == "macos";
  if (macos) r.reloader->AddWatchPath({managed});
  configuration::Reloader* rl = r.reloader.get();
  const core::Duration fastEvery = macos ? core::Duration(10s) : core::Duration(1s);
  r.fastWatch.Start(ctx, [rl, fastEvery](const core::Context& c) { rl->WatchFast(c, fastEvery); });
  r.periodic.Start(ctx, [rl](const core::Context& c) { rl->Run(c, 300s); });
  return r;
}

std::pair<core::Context, std::function<void(std::optional<core::Error>)>> newShutdownContext(const core::Context& base,
                                                                                             core::Duration timeout) {
  core::Context cancellable = core::WithCancel(base);
  core::Context ctx = cancellable;
  // Every layer ends its own waits by the stop's deadline; the grace after
  // it is for the steps that follow those, and past it the stop is ended
  // here whatever still waits (a close whose callback never comes).
  const core::Duration bound = pipeline::StopBound(timeout);
  ctx = core::WithTimeout(cancellable, bound + pipeline::kLayersGrace,
                          core::Error(timeout > core::Duration::zero()
                                          ? "shutdown timeout (" + core::text::FormatDuration(timeout) + ") reached"
                                          : "the stop's deadline (" + core::text::FormatDuration(bound) + ") passed"));
  // Ending the parent first gives the shutdown context the caller's cause;
  // ending the child then releases its timer.
  auto cancel = [cancellable, ctx](std::optional<core::Error> cause) mutable {
    if (cause) {
      cancellable.Cancel(std::move(*cause));
    } else {
      cancellable.Cancel();
    }
    ctx.Cancel();
  };
  return {ctx, cancel};
}

}  // namespace quorvand::internal::daemon

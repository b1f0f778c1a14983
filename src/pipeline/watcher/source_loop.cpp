/*
 * A blocking loop on the caller's thread. Each return of the source is checked against ctx first,
 * then counted, logged and turned into a pause by one back-off object that lives as long as the
 * loop, so a failure's pause depends on the returns before it.
 */
#include "pipeline/watcher/source_loop.h"

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/watcher/plan.h"

namespace quorvand::pipeline::watcher {

namespace {

core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/watcher"); }

}  // namespace

void runSourceLoop(const core::Context& ctx, Source& source, Sink& sink, std::string_view name, const Config& conf,
                   const core::metrics::CounterVec& restarts) {
  restartBackoff backoff(conf.RestartPause, conf.MinBackoff, conf.MaxBackoff);
  while (!ctx.Done()) {
    logger().Debug().Printf("{} - starting the source", name);
    auto r = source.Run(ctx, sink);
    // A source stopped by the close is not restarted, whatever it returned.
    if (ctx.Done()) return;
    core::Duration pause;
    if (r.has_value()) {
      restarts.WithLabels({"end"})->Increment();
      pause = backoff.afterEnd();
      logger().Debug().Printf("{} - source ended, restarting in {}", name, core::text::FormatDuration(pause));
    } else {
      restarts.WithLabels({"error"})->Increment();
      pause = backoff.afterError();
      // A short run of failures stays at debug; warnings begin once the pause has grown past
      // quietRestartPause.
      const auto& level = pause <= quietRestartPause ? logger().Debug() : logger().Warn();
      level.Printf("{} - source failed, restarting in {}. {}", name, core::text::FormatDuration(pause),
                   r.error().Message());
    }
    // False when ctx ends during the pause; the restart is already counted by then.
    if (!ctx.GetClock().SleepFor(pause, ctx)) return;
  }
}

}  // namespace quorvand::pipeline::watcher

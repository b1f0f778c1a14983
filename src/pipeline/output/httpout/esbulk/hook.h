// The interpretation hook of the Elasticsearch engine output: judges each
// answer with the Interpreter, hands the observation to the output's metrics
// of the batch's data stream, and tells the operator what the verdict means.
//
//   hooks.Interpret = esbulk::interpretHook(interpreter, logger,
//       [&](const std::string& stream, const esbulk::BulkObservation& o) { metricsOf(stream).record(o); });
//
// The verdict goes back to the engine unchanged but for `Logged`, set where
// the hook wrote the line itself. Safe to call from several partitions'
// tasks at once when the observer is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/log/logger.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/httpout/esbulk/interpret.h"

namespace quorvand::pipeline::output::httpout::esbulk {

// Receives the observation of every answer with the batch's data stream.
using ObservationSink = std::function<void(const std::string& dataStream, const BulkObservation&)>;

class interpretHook {
 public:
  interpretHook(Interpreter in, core::log::Logger log, ObservationSink observe = {})
      : in_(std::move(in)), log_(std::move(log)), observe_(std::move(observe)) {}

  httpout::TransitionResult operator()(const httpout::Response& r, const httpout::Batch& b) const;

  // The "items-mismatch" line is logged at most once per this period (per
  // hook and its copies); the ones left out meanwhile are counted in the
  // next.
  static constexpr std::chrono::seconds kMismatchWarnEvery{60};

 private:
  struct warnLimit {
    std::mutex mu;  // guards last and skipped
    std::optional<std::chrono::steady_clock::time_point> last;
    int64_t skipped = 0;
  };
  Interpreter in_;
  core::log::Logger log_;
  ObservationSink observe_;
  std::shared_ptr<warnLimit> mismatchWarn_ = std::make_shared<warnLimit>();
};

}  // namespace quorvand::pipeline::output::httpout::esbulk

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

#include <functional>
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

 private:
  Interpreter in_;
  core::log::Logger log_;
  ObservationSink observe_;
};

}  // namespace quorvand::pipeline::output::httpout::esbulk

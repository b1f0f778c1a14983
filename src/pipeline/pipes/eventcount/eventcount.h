// Event counting: how many events, and how many message bytes, leave each
// pipeline for its output, broken down by configured labels.
//
// One builder serves the whole process: it is handed to
// SetPipelineWidePipes, so every pipeline gets its own pipe from it after
// all of its other pipes, and every pipe counts into the two families
// "pipeline_events" and "pipeline_bytes". The labels are annotations of the
// event ("index", "sourcetype", "source", "host", "output") followed by
// event fields. The number of distinct label combinations is bounded for
// the process: past the bound, new combinations count under one series
// whose every label reads "other" (warned about once).
//
//   eventcount::Config conf{.Labels = {"index", "output"}, .Fields = {"level"}};
//   auto b = eventcount::NewBuilder(conf);
//   if (!b) log "pipe.eventcount: %s; not counting events"
//   else pipeline::SetPipelineWidePipes({*b});
//
// Events without metric values whose message is empty or only blanks are
// not counted (what a filter emptied or a dropping pipe discarded); metric
// events with an empty message count as events and add no bytes.
//
// Threads: the builder is shared by every pipeline's read task; its set of
// admitted combinations is guarded by its mutex, taken only when a pipe
// sees a combination differ from its previous event's. A pipe belongs to
// its pipeline's read task.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::pipes::eventcount {

inline constexpr std::string_view kName = "eventcount";
inline constexpr int64_t kDefaultMaxSeries = 1000;
inline constexpr std::string_view kOverflow = "other";

// The annotation labels, in this order.
inline constexpr std::array<std::string_view, 5> LabelNames = {"index", "sourcetype", "source", "host", "output"};

struct Config {
  // Annotation labels, each one of LabelNames.
  std::vector<std::string> Labels;
  // Event field names counted as labels after the annotation labels.
  std::vector<std::string> Fields;
  // The most combinations counted apart; 0: 1000.
  int64_t MaxSeries = 0;

  // The first problem found, in the order: each label ("unknown label %q
  // (one of index, sourcetype, source, host, output)", "label %q listed
  // twice"), each field ("field %q cannot name a metric label (...)", "field
  // %q is listed twice or collides with a label"), then "maxSeries must not
  // be negative".
  core::Result<void> Validate() const;
};

// Validates `conf` and makes the process's event-count builder. Build()
// makes a pipe that takes its output name from the pipeline context;
// BuildFor(output) one that counts under that output's name, or under the
// output each event is routed to when the output is an OutputRouter.
core::Result<std::shared_ptr<OutputAwareBuilder>> NewBuilder(Config conf);

}  // namespace quorvand::pipeline::pipes::eventcount

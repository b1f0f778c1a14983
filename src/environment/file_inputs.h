// The set-up of the host's file inputs: one directory watcher per enabled
// [input.files::<name>] section, each tailing the selected files below its
// path through pipelines of its own that end at the section's output.
//
//   std::optional<core::Error> err;
//   auto closers = setupLogs(pipelineContext, err);   // "logs:<name>", order 100
//   addClosers(closers);                               // also when err is set
//   if (err) return *err;                              // "failed to create watcher. ..."
//
// Runs on the initializing task. The watchers and their readers hold the
// context's acknowledgement database jointly with the instance: it closes at
// order 5999, after the watchers at 100, and when a shutdown is cut short
// before that, it stays open for as long as a close still runs.
#pragma once

#include <optional>
#include <vector>

#include "configuration/configuration.h"
#include "core/error.h"
#include "environment/context.h"
#include "pipeline/builder.h"
#include "pipeline/input/file/dir/config.h"

namespace quorvand::environment {

// Starts one watcher per enabled section and returns their closers. On a
// failure `err` is set and the closers of the sections already started are
// returned with it.
std::vector<ContextClosable> setupLogs(const PipelineContext& ctx, std::optional<core::Error>& err);

// The pipes of one section, from the input out: join (with
// `eventPattern`), the right-end "\r\n" trim, field and time extraction,
// then the common input pipes named after the section.
pipeline::PipelineBuilder addFilePipes(pipeline::PipelineBuilder b, const PipelineContext& ctx, const std::string& name,
                                       const configuration::InputFilesConfig& section);
// Field extraction then time extraction, each only when configured.
pipeline::PipelineBuilder addExtraction(pipeline::PipelineBuilder b, const configuration::InputFilesConfig& section);

// How long the readers of file inputs wait for acknowledgements when they
// close: 2.5 times the Splunk output's frequency plus, with acknowledgements
// on, its acknowledgement time-out (5 s when there is no Splunk output or
// the sum is 0).
core::Duration fileInputAckWait(const configuration::Configuration& conf);

// The watcher configuration of one section, without its pipeline builder.
pipeline::input::file::dir::Config fileInputWatcherConfig(const PipelineContext& ctx, const std::string& name,
                                                          const configuration::InputFilesConfig& section,
                                                          const std::string& outputName);

}  // namespace quorvand::environment

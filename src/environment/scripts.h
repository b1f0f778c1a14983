// The scripted inputs set-up: one pipeline per [input.script::<name>]
// section, in ascending order of names. Formats "event" and "lines" make a
// text pipeline (the multi-line join of `eventPattern`, then the shared
// pipes); "prometheus" routes the samples like a Prometheus scrape.
//
//   auto closers = setupScripts(pipelines);   // closers "script-<name>", order 100
//   if (!closers) return closers.error();     // pipelines already built are closed
//
// Called once, on the task that initializes the instance, before the file
// inputs.
#pragma once

#include <string>
#include <vector>

#include "configuration/scripts.h"
#include "core/error.h"
#include "environment/context.h"
#include "pipeline/builder.h"
#include "pipeline/input/script/input.h"

namespace quorvand::environment {

core::Result<std::vector<ContextClosable>> setupScripts(const PipelineContext& ctx);

// The host root scripts are told about: from `pathProc` of
// [input.system_stats], else of [input.proc_stats], else "/proc".
std::string scriptsHostRoot(const configuration::Configuration& conf);

// The input options of one section: the identity's base fields with the
// host base fields over them, the whitelist and blacklist compiled.
core::Result<pipeline::input::script::Options> scriptOptions(const std::string& name,
                                                            const configuration::InputScriptConfig& section,
                                                            const PipelineContext& ctx, const std::string& hostRoot);

// The text pipes of a section: the join of its `eventPattern` (lines joined
// with "\n") and the shared pipes.
pipeline::PipelineBuilder scriptTextPipes(pipeline::PipelineBuilder b, const std::string& name,
                                          const configuration::InputScriptConfig& section,
                                          const PipelineContext& ctx);

}  // namespace quorvand::environment

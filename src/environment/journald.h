// The host journal set-up: the section [input.journald] as one pipeline
// that reads the host's systemd journal (in this process, or through the
// journald-reader child when spawnExternalProcess is set), keeping its
// position in the settings store.
//
//   auto closers = setupJournald(pipelines);   // [] when disabled or no journal
//
// A host without a journal is expected: the set-up then logs one warning
// and returns no closer and no error. Called once, on the task that
// initializes the instance, only on a host with procfs.
#pragma once

#include <string>
#include <vector>

#include "configuration/input_files.h"
#include "core/error.h"
#include "environment/context.h"

namespace quorvand::environment {

// One closer (order 100, "journald") when the pipeline was built.
core::Result<std::vector<ContextClosable>> setupJournald(const PipelineContext& ctx);

// The candidate directories named in the warning: `path` when set, then
// the `path.<name>` values in ascending order of name.
std::vector<std::string> journaldPaths(const configuration::InputJournaldConfig& section);

}  // namespace quorvand::environment

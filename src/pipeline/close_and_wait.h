// The blocking close of a closer that begins its close without waiting
// (AsyncStreamCloser): its BeginClose, then a wait for done on the
// caller's task.
//
//   core::Result<void> Watcher::DrainAndClose() {
//     return pipeline::CloseAndWait(*this, pipeline::CloseKind::kDrain, {});
//   }
#pragma once

#include "core/clock.h"
#include "core/error.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline {

core::Result<void> CloseAndWait(AsyncStreamCloser& c, CloseKind kind, core::WallTime deadline);

}  // namespace quorvand::pipeline

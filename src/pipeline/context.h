// pipeline::Context: what every contract operation of a pipeline stage is
// called with.
//
// It is a cancellation context (core::Context: Done, Err, Deadline, waits
// on its clock) plus the name of the pipeline's output and four flags that
// tell a stage how far the pipeline's close has come:
//
//   Stopping  a close was requested (set from its first moment);
//   Closing   the read loop is in its closing mode: the next "no data" ends
//             the read;
//   Draining  the close reads the source to its end before stopping;
//   ReadOn    the pipeline is the last reader of its source and drains, so
//             the source reads on to the end of what it still holds open.
//
// A Context is a value. The read loop sets the flags before each call, so a
// stage sees them as they were when its call began; a stage that keeps the
// context beyond its call keeps a copy. Copies share the cancellation state
// (core::Context is a handle) and are safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "core/context.h"

namespace quorvand::pipeline {

class Context : public core::Context {
 public:
  // A background cancellation context, no output name, all flags false.
  Context() = default;
  explicit Context(core::Context cancellation, std::string outputName = {})
      : core::Context(std::move(cancellation)), OutputName(std::move(outputName)) {}

  // The embedded cancellation context.
  const core::Context& Cancellation() const { return *this; }
  // Replaces the embedded cancellation context; name and flags stay.
  void SetCancellation(core::Context cancellation) { static_cast<core::Context&>(*this) = std::move(cancellation); }

  // True when OutputName is "devnull".
  bool IsOutputDevnull() const { return OutputName == "devnull"; }

  // Name of the output of the pipeline the call is made for.
  std::string OutputName;
  bool Closing = false;
  bool Draining = false;
  bool Stopping = false;
  bool ReadOn = false;
};

// The time an output that waits in a flush gives itself (WithFlushBudget).
inline constexpr core::Duration FlushSubmitBudget = std::chrono::seconds(2);

// Bounds a waiting flush. When ctx already carries a deadline it is returned
// unchanged with a cancel operation that does nothing; otherwise the result
// is ctx (same output name and flags) under a child cancellation context
// that ends after FlushSubmitBudget on ctx's clock. The caller runs the
// returned cancel operation when its flush returns:
//
//   auto [flushCtx, cancel] = WithFlushBudget(ctx);
//   ... wait for the queue to empty, until flushCtx.Done() ...
//   cancel();
std::pair<Context, std::function<void()>> WithFlushBudget(const Context& ctx);

}  // namespace quorvand::pipeline

// Delivery of one sealed batch and every piece it is split into (the batch
// tree) through the output's transport, until every record is taken or
// settled by the destination, or the engine closes or its context ends.
//
// The tree never gives up on its own: whatever the destination answers, the
// flavour's verdict makes it retry, split, resend, drop an oversized single
// record within the partition's streak budget, or, when nothing allows
// progress, go stuck (log and retry the same payload after back-off). Only a
// closing engine or an ended context abandons it; an abandoned tree releases
// nothing.
//
// Used by a partition's sender; runs all hooks on the calling thread and
// holds no lock of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "pipeline/output/httpout/ack_order.h"
#include "pipeline/output/httpout/backoff.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout {

// The engine's copy of the output's hooks, with the sender's stuck
// notification.
struct deliveryHooks {
  deliveryHooks() = default;
  explicit deliveryHooks(const Hooks& h)
      : interpret(h.Interpret),
        confirm(h.Confirm),
        secondary(h.Secondary),
        onVerdict(h.OnVerdict),
        onOutcome(h.OnOutcome),
        onPartitionCount(h.OnPartitionCount),
        onBudgetUsed(h.OnBudgetUsed),
        onFailing(h.OnFailingPartitions),
        plainFromRecords(h.PlainFromRecords) {}

  std::function<TransitionResult(const Response&, const Batch&)> interpret;
  std::function<ConfirmWait(const Response&, const Batch&)> confirm;
  std::function<bool(const core::Context&, const core::Signal&, const Secondary&)> secondary;
  std::function<void(const TransitionResult&)> onVerdict;
  std::function<void(const Batch&, const DeliveryOutcome&)> onOutcome;
  std::function<void(int)> onPartitionCount;
  std::function<void(int64_t)> onBudgetUsed;
  std::function<void(int64_t)> onFailing;
  std::function<void()> onStuck;
  bool plainFromRecords = false;
};

// Oversized single records one partition dropped in a row, and how many it
// may drop before it parks instead.
struct oversizedStreak {
  int count = 0;
  int budget = 0;
  bool spent() const { return count >= budget; }
};

struct deliverySpec {
  Transport transport;
  deliveryHooks hooks;
  backoffPolicy backoff;
  oversizedStreak* streak = nullptr;
  int64_t maxCompressed = 0;        // 0: no limit
  const core::log::Logger* log = nullptr;  // null: the package logger
  int64_t failureWarnThreshold = 0;
  core::Signal closing;
  ackOrder* acks = nullptr;
  // With a delivery window: step aside from the partition's posting lock
  // around confirmation waits, and take it back.
  std::function<void()> park;
  std::function<void()> resume;
  // Takes a part accepted whole to free its payloads off the sender's way
  // to its next post; false when it cannot take it now (the sender then
  // frees them itself).
  std::function<bool(const std::shared_ptr<Batch>&)> releaseAside;

  bool closeRequested(const core::Context& ctx) const { return closing.Closed() || ctx.Done(); }
};

// Delivers the tree of `root` (see above).
DeliveryOutcome deliverTree(const core::Context& ctx, const std::shared_ptr<Batch>& root, const deliverySpec& spec);

// The package logger, "quorvand/pipeline/output/httpout".
const core::log::Logger& packageLogger();

}  // namespace quorvand::pipeline::output::httpout

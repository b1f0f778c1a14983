/*
 * Wraps the interpretation of a bulk answer with reporting: the verdict and an observation come
 * from the interpreter, the observation goes to an optional observer, and the verdict's reason
 * selects the warning to log. The verdict is returned with at most its Logged flag changed, so
 * what happens to the batch is decided by the interpreter alone.
 */
#include "pipeline/output/httpout/esbulk/hook.h"

#include <fmt/format.h>

#include "core/text/text.h"

namespace quorvand::pipeline::output::httpout::esbulk {

httpout::TransitionResult interpretHook::operator()(const httpout::Response& r, const httpout::Batch& b) const {
  auto [v, obs] = in_.Interpret(r, b);
  // Runs before any return below, so answers whose warning is held back are still observed.
  if (observe_) observe_(b.Partition(), obs);
  // Independent of the verdict's reason, so an answer with item failures can log this line and
  // another one below.
  if (obs.Parsed && obs.ItemFailures > 0) {
    log_.Warn().Printf(
        "first error from bulk insert: item create failed with status {} ({}); {} events failed to be indexed",
        obs.FirstFailureStatus, core::text::Quote(obs.FirstFailureReason), obs.ItemFailures);
  }
  const std::string_view reason = v.Reason;
  // A verdict that is not Secondary while a failed-events stream is configured logs nothing here.
  if (reason == kReasonItemFailures) {
    const size_t failures = v.Drop.size();
    if (v.Secondary) {
      log_.Warn().Printf("response contains errors, {} events failed to be indexed, posting to {}", failures,
                         in_.Config().FailedEventsDataStream);
    } else if (in_.Config().FailedEventsDataStream.empty()) {
      log_.Warn().Printf(
          "response contains errors, {} events failed to be indexed, data stream for failed events is not "
          "configured, those events will be dropped",
          failures);
    }
  } else if (reason == kReasonItemsMismatch || reason == kReasonMalformedResponse ||
             reason == kReasonTruncatedResponse) {
    v.Logged = true;
    std::string more;
    if (reason == kReasonItemsMismatch) {
      // A proxy answering "{}" to every post would otherwise log a line per
      // post and retry.
      std::lock_guard lock(mismatchWarn_->mu);
      // The first mismatch always logs. If 40 more arrive within kMismatchWarnEvery, they are only
      // counted, and the next line after it reports "40 more" and starts again from zero. The lock
      // covers this bookkeeping and is released before the line is written.
      const auto now = std::chrono::steady_clock::now();
      if (mismatchWarn_->last && now - *mismatchWarn_->last < kMismatchWarnEvery) {
        ++mismatchWarn_->skipped;
        return v;
      }
      if (mismatchWarn_->skipped > 0) more = fmt::format(" ({} more such answers since the last line)", mismatchWarn_->skipped);
      mismatchWarn_->last = now;
      mismatchWarn_->skipped = 0;
    }
    log_.Warn().Printf(
        "cannot act on the bulk response ({}, status={}, data_stream={}{}): retrying the same batch unacknowledged "
        "until the destination answers sanely — nothing is dropped; records the broken rounds did index will "
        "duplicate{}",
        reason, r.StatusCode, core::text::Quote(b.Partition()), httpout::BodySnippet(r), more);
  } else if (reason == kReasonItemsRetryable) {
    v.Logged = true;
    // With a wire count of 10, 6 accepted and 1 entry in Drop, this is 7 and the line below
    // reports 3 events posted again.
    const int indexed = v.Accepted + static_cast<int>(v.Drop.size());
    if (v.Action == httpout::ActionResend) {
      log_.Warn().Printf(
          "{} events were refused for now (first item status {}, data_stream={}): posting the {} events that were "
          "not indexed again, without the {} that were — nothing is acknowledged or re-routed until indexed",
          obs.Retryable, obs.FirstRetryableStatus, core::text::Quote(b.Partition()), b.WireCount() - indexed,
          indexed);
    } else {
      log_.Warn().Printf(
          "{} events were refused for now (first item status {}, data_stream={}) and none was indexed: retrying the "
          "same batch with backoff",
          obs.Retryable, obs.FirstRetryableStatus, core::text::Quote(b.Partition()));
    }
  }
  return v;
}

}  // namespace quorvand::pipeline::output::httpout::esbulk

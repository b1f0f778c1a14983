/*
 * Turns each collector answer into a verdict and acts on what that verdict says. The call operator
 * asks the Interpreter first, then counts accepted answers that prove nothing, writes the log
 * line, and last checks the accepted records against outstanding probes. The log line is chosen by
 * the verdict's Reason, and reasons about a rejected index go on to logIncorrectIndex. That step
 * also reports the index to the shared memory, so it does more than write a line and cannot be
 * skipped when logging is off.
 */
#include "pipeline/output/httpout/hec/hook.h"

#include "core/text/text.h"
#include "pipeline/loss/loss.h"
#include "pipeline/output/httpout/hec/probe_mark.h"
#include "pipeline/output/httpout/hec/record_index.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

// Bytes of a rejected record quoted in a log line.
constexpr size_t kRecordExcerpt = 256;

// Whatever is not one of the first three reasons gets the last text, so call it only for reasons
// that incorrectIndexReason accepts.
std::string_view incorrectIndexAction(std::string_view reason) {
  if (reason == kReasonIncorrectIndexRetry) return "retrying the batch unchanged (the configured behavior)";
  if (reason == kReasonIncorrectIndexDrop) return "dropping the flagged events from the batch (acknowledged with it)";
  if (reason == kReasonIncorrectIndexRedirect)
    return "stripping the index so those events route to the token's default index";
  return "the event carries no index to strip — the token's DEFAULT index was rejected; crediting what was indexed "
         "and holding the rest";
}

bool incorrectIndexReason(std::string_view reason) {
  return reason == kReasonIncorrectIndexRetry || reason == kReasonIncorrectIndexDrop ||
         reason == kReasonIncorrectIndexRedirect || reason == kReasonIncorrectIndexUnrepairable;
}

}  // namespace

httpout::TransitionResult interpretHook::operator()(const httpout::Response& r, const httpout::Batch& b) const {
  httpout::TransitionResult v = in_.Interpret(r, b);
  // The counter sits behind a shared pointer, so this const method can update it and copies of the
  // hook count together.
  if (v.Action == httpout::ActionAccept && UnprovenAnswers::ProvesNothing(r)) unproven_->Observe(r, log_);
  logVerdict(v, r, b);
  checkProbes(v, b);
  return v;
}

void interpretHook::logVerdict(httpout::TransitionResult& v, const httpout::Response& r,
                               const httpout::Batch& b) const {
  const std::string_view reason = v.Reason;
  if (reason == kReasonAcceptedWithoutCode) {
    log_.Debug().Printf("Ok response without a HTTP Event Collector code");
    return;
  }
  if (reason == kReasonAcceptedUnparseableBody) {
    log_.Debug().Printf("Ok response with an unparseable body — accepted (a proxy may have swallowed the POST)");
    return;
  }
  if (reason == kReasonSkipInvalidEvent) {
    // Set before the level check, so the verdict counts as logged even when warnings are off and
    // no text is built.
    v.Logged = true;
    if (!log_.WarnEnabled()) return;
    // Relies on a verdict with this reason naming at least one record in Drop.
    std::string_view record = b.WireRecord(v.Drop.front()).Payload;
    std::string excerpt;
    // The record is quoted only if it can be decoded; otherwise the excerpt stays empty. The cut
    // is at 256 bytes, whatever character that falls in.
    if (decodeMembers(record)) excerpt = std::string(record.substr(0, kRecordExcerpt));
    log_.Warn().Printf(
        "the HEC rejected an event as unprocessable (status={}, partition={}{}): dropping it (acknowledged with its "
        "batch) {}, event(truncated)={}{}",
        r.StatusCode, core::text::Quote(b.Partition()), httpout::BodySnippet(r),
        v.Action == httpout::ActionResend ? "and resending the remainder" : "— the rest of the batch was accepted",
        core::text::Quote(excerpt), loss::Events("unprocessable", 1));
    return;
  }
  // These three reasons share one outcome, the unchanged batch being retried, so the reason itself
  // goes into the line to tell them apart.
  if (reason == kReasonUndecodableRecord || reason == kReasonUndecodableFailedRecord ||
      reason == kReasonNegativeInvalidEventNumber) {
    v.Logged = true;
    log_.Warn().Printf(
        "cannot act on the HEC response ({}, status={}, partition={}{}): retrying the same batch unacknowledged until "
        "the destination answers sanely — nothing is dropped, and a restart re-reads from the source",
        reason, r.StatusCode, core::text::Quote(b.Partition()), httpout::BodySnippet(r));
    return;
  }
  if (reason == kReasonInvalidEventNumberOutOfRange) {
    v.Logged = true;
    log_.Warn().Printf(
        "cannot act on the HEC response ({}, status={}, partition={}{}): the event number is past the {} records of "
        "the batch; splitting the batch in half so that the halves find the event — nothing is dropped",
        reason, r.StatusCode, core::text::Quote(b.Partition()), httpout::BodySnippet(r), b.WireCount());
    return;
  }
  if (incorrectIndexReason(reason)) {
    v.Logged = true;
    logIncorrectIndex(v, r, b);
  }
}

void interpretHook::logIncorrectIndex(httpout::TransitionResult& v, const httpout::Response& r,
                                      const httpout::Batch& b) const {
  const std::string_view reason = v.Reason;
  // Built before the memory is asked, because the same text may end in a debug line or grow by a
  // sentence for the warning.
  std::string text = fmt::format("the HEC rejected an event's index (status={}, partition={}{}{}): {}", r.StatusCode,
                                 core::text::Quote(b.Partition()), describeIncorrectIndex(r, b),
                                 httpout::BodySnippet(r), incorrectIndexAction(reason));
  // Only dropping loses events, so only then does the line carry a loss count, the size of Drop.
  const std::string lossTag =
      reason == kReasonIncorrectIndexDrop ? loss::Events("incorrect_index", static_cast<int64_t>(v.Drop.size())) : "";
  // A retried or unrepairable rejection leaves the memory alone and is warned about each time.
  const bool remembers = reason == kReasonIncorrectIndexDrop || reason == kReasonIncorrectIndexRedirect;
  // A batch without records has no position to look up, so the memory is skipped and the plain
  // warning follows.
  if (remembers && rejected_ != nullptr && b.WireCount() > 0) {
    const int pos = rejectedPosition(r, b);
    rejected rj = rejectedIndex(r, b);
    if (!rj.index.empty()) {
      RejectedIndexes::rejection answer = rejected_->reject(rj.index, serialOf(b.WireRecord(pos)));
      // The memory decides whether this rejection deserves a warning. If not, the text goes to the
      // debug level and the method ends here.
      if (!answer.report) {
        log_.Debug().Printf("{}{}", text, lossTag);
        return;
      }
      if (answer.remembered) {
        text += fmt::format(
            "; remembering the index for {}, its events are handled the same way as they arrive, without a failed "
            "request first, and then one event tries the index again",
            core::text::FormatDuration(rejected_->ttl()));
      } else {
        text += fmt::format(
            "; not remembering it, as {} rejected indexes already are: its next batches pay the failed request too",
            rejected_->limit());
      }
    }
  }
  log_.Warn().Printf("{}{}", text, lossTag);
}

void interpretHook::checkProbes(const httpout::TransitionResult& v, const httpout::Batch& b) const {
  // Needs at least one accepted record and an answer with a readable collector code. The two
  // reasons named here say nothing about whether an event was indexed.
  if (v.Accepted <= 0 || v.Reason == kReasonAcceptedWithoutCode || v.Reason == kReasonAcceptedUnparseableBody) return;
  // Reading the index out of each accepted record takes work, so it is done only while a probe is
  // outstanding.
  if (!probing(rejected_.get())) return;
  std::string previous;
  bool havePrevious = false;
  // Accepted counts records from the front of the batch, and the second bound keeps the loop
  // inside it.
  for (int i = 0; i < v.Accepted && i < b.WireCount(); ++i) {
    auto idx = topLevelIndex(b.WireRecord(i).Payload);
    if (!idx || !idx->isString) continue;
    // Skips runs of the same index: main, main, prod, main asks the memory three times. The flag
    // keeps an empty index in the first record from looking like a repeat.
    if (havePrevious && idx->value == previous) continue;
    previous = idx->value;
    havePrevious = true;
    if (rejected_->accepted(previous))
      log_.Info().Printf("the HEC indexed an event into index {}, rejected before: its events are sent with it again",
                         core::text::Quote(previous));
  }
}

}  // namespace quorvand::pipeline::output::httpout::hec

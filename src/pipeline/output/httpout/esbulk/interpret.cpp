/*
 * Judges one bulk answer from the outside in: transport, HTTP status, readable body, number of
 * items, then the status of each item. The order matters, since each step relies on the earlier
 * ones; the item loops may index the statuses by record position only because the count was
 * compared with the batch first. The observation is filled as soon as the body has been read, so
 * later verdicts carry it too.
 */
#include "pipeline/output/httpout/esbulk/interpret.h"

#include <nlohmann/json.hpp>

#include "pipeline/output/esformat/esformat.h"
#include "pipeline/output/httpout/esbulk/response.h"
#include "pipeline/output/httpout/payload.h"

namespace quorvand::pipeline::output::httpout::esbulk {

namespace {

// Accepted, Drop and Secondary keep their defaults, so a verdict built here acknowledges nothing
// unless the caller adds to it.
httpout::TransitionResult verdict(httpout::Action a, httpout::RetryClass c, std::string_view reason) {
  httpout::TransitionResult v;
  v.Action = a;
  v.RetryClass = c;
  v.Reason = std::string(reason);
  return v;
}

}  // namespace

core::WallTime Interpreter::now() const { return conf_.Now ? conf_.Now() : std::chrono::system_clock::now(); }

std::pair<httpout::TransitionResult, BulkObservation> Interpreter::Interpret(const httpout::Response& r,
                                                                              const httpout::Batch& b) const {
  const int w = b.WireCount();
  BulkObservation obs;
  if (r.TransportErr) return {verdict(httpout::ActionRetry, kClassTransport, kReasonTransport), obs};
  // Tested before the general status check, which would send the same too large batch again. A
  // single record cannot be split, so it gets its own action.
  if (r.StatusCode == 413) {
    if (w > 1) return {verdict(httpout::ActionSplit, kClassTransport, kReasonTooLarge), obs};
    return {verdict(httpout::ActionOversizedSingle, kClassAnswer, kReasonTooLarge), obs};
  }
  if (r.StatusCode < 200 || r.StatusCode > 299) {
    return {verdict(httpout::ActionRetry, kClassAnswer, kReasonHTTPStatus), obs};
  }
  bulkParse p = parseBulkResponse(r.Body, w, /*skipCleanItems=*/true);
  if (p.err) {
    // The cut-off flag is looked at only once parsing has failed, and it changes the reason, not
    // the action.
    return {verdict(httpout::ActionRetry, kClassAnswer,
                    r.BodyTruncated ? kReasonTruncatedResponse : kReasonMalformedResponse),
            obs};
  }
  const bulkSummary& s = p.summary;
  obs.TookSeconds = static_cast<double>(s.Took) / 1000.0;
  obs.Parsed = true;
  obs.ItemFailures = s.ItemFailures;
  obs.FirstFailureStatus = s.FirstFailureStatus;
  obs.FirstFailureReason = s.FirstFailureReason;

  httpout::TransitionResult v;
  if (!s.Errors) {
    // A 2xx that does not account for every record (a proxy's "{}", an
    // answer cut short) proves nothing was indexed: the batch goes again.
    if (s.ItemCount != w) return {verdict(httpout::ActionRetry, kClassAnswer, kReasonItemsMismatch), obs};
    v.Accepted = w;
    return {v, obs};
  }
  if (s.ItemCount != w) return {verdict(httpout::ActionRetry, kClassAnswer, kReasonItemsMismatch), obs};

  // Items refused for now are not lost: the batch goes out again without
  // what was indexed, every failed item included, so that nothing refused
  // for now is acknowledged or re-routed as rejected.
  int indexed = 0;
  // Items refused for good are counted in neither number; they show only as statuses from 400 on
  // that are not retryable.
  for (int i = 0; i < w; ++i) {
    const int st = s.Statuses[static_cast<size_t>(i)];
    if (retryableItemStatus(st)) {
      if (obs.Retryable++ == 0) obs.FirstRetryableStatus = st;
    } else if (st < 400) {
      ++indexed;
    }
  }
  if (obs.Retryable > 0) {
    if (indexed == 0) return {verdict(httpout::ActionRetry, kClassAnswer, kReasonItemsRetryable), obs};
    v = verdict(httpout::ActionResend, kClassAnswer, kReasonItemsRetryable);
    // Accepted is the length of the indexed run at the front, and Drop lists the indexed items
    // behind it. Statuses 201, 429, 400 give Accepted 1 and an empty Drop; 503, 201, 400, 201 give
    // Accepted 0 and Drop {1, 3}.
    int i = 0;
    while (i < w && s.Statuses[static_cast<size_t>(i)] < 400) ++i;
    v.Accepted = i;
    for (; i < w; ++i) {
      if (s.Statuses[static_cast<size_t>(i)] < 400) v.Drop.push_back(i);
    }
    return {v, obs};
  }

  v.Reason = std::string(kReasonItemFailures);
  // Here Drop holds the rejected items, not the indexed ones as in the resend above, and Accepted
  // is a plain count: 400, 201 give Drop {0} and Accepted 1.
  for (int i = 0; i < w; ++i) {
    if (s.Statuses[static_cast<size_t>(i)] >= 400) v.Drop.push_back(i);
  }
  v.Accepted = w - static_cast<int>(v.Drop.size());
  if (!conf_.FailedEventsDataStream.empty() && !v.Drop.empty()) v.Secondary = deriveSecondary(b, v.Drop);
  return {v, obs};
}

std::shared_ptr<httpout::Secondary> Interpreter::deriveSecondary(const httpout::Batch& b,
                                                                 std::span<const int> failed) const {
  auto sec = std::make_shared<httpout::Secondary>();
  for (int i : failed) {
    // The method is public, so positions outside the batch are skipped and not assumed away.
    if (i < 0 || i >= b.WireCount()) continue;
    const core::WallTime at = now();
    auto doc = esformat::ParseRecordDocument(b.WireRecord(i).Payload);
    if (!doc) continue;
    auto bytes = httpout::EncodePayload(
        [&](httpout::BufferedWriter& w) -> core::Result<void> { return esformat::EncodeFailedEvent(*doc, at, w); });
    if (!bytes) continue;
    sec->Records.push_back({std::move(*bytes)});
  }
  // Null, not an empty Secondary, tells the caller that there is nothing to re-route.
  if (sec->Records.empty()) return nullptr;
  sec->Partition = conf_.FailedEventsDataStream;
  sec->Origin = b.Partition();
  return sec;
}

}  // namespace quorvand::pipeline::output::httpout::esbulk

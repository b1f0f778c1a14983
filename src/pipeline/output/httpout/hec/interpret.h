// Interpreter: what one answer of the HTTP Event Collector means for the
// batch that was posted, as a verdict of the delivery engine.
//
//   hec::Interpreter in{hec::IncorrectIndexBehavior::Drop};
//   httpout::TransitionResult v = in.Interpret(response, batch);
//   // accept, retry, split, resend (with drops or rewritten records) or
//   // oversized-single, with a reason token from kReason*
//
// Status 200 with code 0 (or no code) accepts the batch; 413 and code 5
// split it; codes 5, 6, 12, 13 and 15 with an event number drop that event;
// code 7 (incorrect index) drops, redirects (the index member removed) or
// retries the events of the rejected index, as configured; anything else is
// retried unchanged. Every answer yields a verdict: what cannot be acted on
// safely is retried and nothing is acknowledged. Pure functions of their
// inputs, safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/httpout/hec/response_body.h"

namespace quorvand::pipeline::output::httpout::hec {

// What to do with events whose index the collector rejects
// ("incorrectIndexBehavior").
enum class IncorrectIndexBehavior : int {
  RedirectToDefault = 0,  // send them again without their index
  Drop = 1,               // acknowledge them without sending again
  Retry = 2,              // retry the batch unchanged
};

// Reason tokens of the verdicts.
inline constexpr std::string_view kReasonTransport = "transport";
inline constexpr std::string_view kReasonHTTPError = "http-error";
inline constexpr std::string_view kReasonTooLarge = "too-large";
inline constexpr std::string_view kReasonAcceptedWithoutCode = "accepted-without-code";
inline constexpr std::string_view kReasonAcceptedUnparseableBody = "accepted-unparseable-body";
inline constexpr std::string_view kReasonSkipInvalidEvent = "skip-invalid-event";
inline constexpr std::string_view kReasonNegativeInvalidEventNumber = "negative-invalid-event-number";
// The collector named an event past the end of the batch: the batch is
// split so that the halves find the event.
inline constexpr std::string_view kReasonInvalidEventNumberOutOfRange = "invalid-event-number-out-of-range";
inline constexpr std::string_view kReasonIncorrectIndexRetry = "incorrect-index-retry";
inline constexpr std::string_view kReasonIncorrectIndexDrop = "incorrect-index-drop";
inline constexpr std::string_view kReasonIncorrectIndexRedirect = "incorrect-index-redirect";
inline constexpr std::string_view kReasonIncorrectIndexUnrepairable = "incorrect-index-unrepairable";
inline constexpr std::string_view kReasonUndecodableFailedRecord = "undecodable-failed-record";
inline constexpr std::string_view kReasonUndecodableRecord = "undecodable-record";

// Retry classes of the verdicts.
inline constexpr httpout::RetryClass kClassTransport = 0;
inline constexpr httpout::RetryClass kClassAnswer = 1;

// Answer codes of the collector.
inline constexpr int64_t kCodeTooLarge = 5;  // with no event number: the batch is too large
inline constexpr int64_t kCodeInvalidDataFormat = 6;
inline constexpr int64_t kCodeIncorrectIndex = 7;
inline constexpr int64_t kCodeNoData = 12;
inline constexpr int64_t kCodeInvalidEvent = 13;
inline constexpr int64_t kCodeInvalidField = 15;

struct Interpreter {
  IncorrectIndexBehavior IncorrectIndex = IncorrectIndexBehavior::RedirectToDefault;

  httpout::TransitionResult Interpret(const httpout::Response& r, const httpout::Batch& b) const;

  // Status 400 with one of the event codes; `body` decoded.
  httpout::TransitionResult interpretBadRequest(const responseBody& body, const httpout::Batch& b) const;
  // Code 7 at position n (within the batch).
  httpout::TransitionResult interpretIncorrectIndex(int n, const httpout::Batch& b) const;
};

// The rejected record's position as the answer names it (code 7 counts from
// 1); 0 when negative or past the batch.
int rejectedPosition(const httpout::Response& r, const httpout::Batch& b);
// The rejected record's bytes and its top-level index (empty unless a
// non-empty string).
struct rejected {
  std::string_view record;
  std::string index;
};
rejected rejectedIndex(const httpout::Response& r, const httpout::Batch& b);
// The top-level members of the rejected record, each with its text when it
// is a JSON string; none when the record does not decode.
using recordMembers = std::map<std::string, std::optional<std::string>, std::less<>>;
std::optional<recordMembers> rejectedEvent(const httpout::Response& r, const httpout::Batch& b);
// ` index="bad" sourcetype="app" source="x"` with the string members of
// those three present in the rejected record; empty when none.
std::string describeIncorrectIndex(const httpout::Response& r, const httpout::Batch& b);

// The members of one record (see rejectedEvent).
std::optional<recordMembers> decodeMembers(std::string_view record);

}  // namespace quorvand::pipeline::output::httpout::hec

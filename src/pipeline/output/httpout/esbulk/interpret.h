// Interpreter: what one answer of the bulk API means for the batch that was
// posted, as a verdict of the delivery engine, with what the answer tells
// the output's metrics.
//
//   esbulk::Interpreter in({.FailedEventsDataStream = "failed-x"});
//   auto [verdict, observation] = in.Interpret(response, batch);
//
// A transport failure and any status but 2xx and 413 retry the batch; 413
// splits it (or gives up one record alone); an answer that cannot be read or
// that does not match the batch retries it unacknowledged. Items refused for
// now (429 and 5xx) are posted again: the batch is resent without the items
// that were indexed, or retried when none was. Items refused for good (other
// statuses from 400) are dropped and, when a failed-events data stream is
// configured, re-routed there as failed-event records (a Secondary).
// Interpret keeps no state; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::httpout::esbulk {

// Reason tokens of the verdicts.
inline constexpr std::string_view kReasonTransport = "transport";
inline constexpr std::string_view kReasonTooLarge = "too-large";
inline constexpr std::string_view kReasonHTTPStatus = "http-status";
inline constexpr std::string_view kReasonTruncatedResponse = "truncated-response";
inline constexpr std::string_view kReasonMalformedResponse = "malformed-response";
inline constexpr std::string_view kReasonItemsMismatch = "items-mismatch";
inline constexpr std::string_view kReasonItemFailures = "item-failures";
// Some items were refused for now (429, 5xx): posted again.
inline constexpr std::string_view kReasonItemsRetryable = "items-retryable";

// Retry classes: no answer, and an answer.
inline constexpr httpout::RetryClass kClassTransport = 0;
inline constexpr httpout::RetryClass kClassAnswer = 1;

// What a 2xx answer told about the batch (all zero unless one was read).
struct BulkObservation {
  double TookSeconds = 0;
  bool Parsed = false;
  int64_t ItemFailures = 0;
  int FirstFailureStatus = 0;
  std::string FirstFailureReason;
  // Items refused for now (429, 5xx) and the first such status; such items
  // are posted again.
  int64_t Retryable = 0;
  int FirstRetryableStatus = 0;
};

struct InterpreterConfig {
  // Empty: rejected events are dropped, not re-routed.
  std::string FailedEventsDataStream;
  // The time a failed-event record is stamped with (the wall clock when
  // empty).
  std::function<core::WallTime()> Now;
};

// True for an item status that says the document may be taken later.
inline bool retryableItemStatus(int status) { return status == 429 || status >= 500; }

class Interpreter {
 public:
  Interpreter() = default;
  explicit Interpreter(InterpreterConfig conf) : conf_(std::move(conf)) {}

  const InterpreterConfig& Config() const noexcept { return conf_; }

  std::pair<httpout::TransitionResult, BulkObservation> Interpret(const httpout::Response& r,
                                                                   const httpout::Batch& b) const;

  // The failed-event records of the records at `failed` (positions among
  // the batch's wire records), in order; records whose document does not
  // read are left out. Null when none remains.
  std::shared_ptr<httpout::Secondary> deriveSecondary(const httpout::Batch& b, std::span<const int> failed) const;

 private:
  core::WallTime now() const;

  InterpreterConfig conf_;
};

}  // namespace quorvand::pipeline::output::httpout::esbulk

// The bulk answer as the engine-based output reads it: a token stream over
// the (bounded) body that keeps only counts, the first statuses and the
// first failure, never a tree of the items, which can number thousands.
//
//   auto s = esbulk::parseBulkResponse(body, batch.WireCount());
//   if (!s) ... s.error() ...                  // unreadable: retry
//   s->Statuses[i], s->ItemFailures, s->FirstFailureReason
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "core/error.h"

namespace quorvand::pipeline::output::httpout::esbulk {

// Bytes of a failure reason kept; longer reasons end in "… (truncated)".
inline constexpr size_t kReasonBound = 4096;

struct bulkSummary {
  int64_t Took = 0;     // "took", milliseconds
  bool Errors = false;  // "errors"
  int64_t ItemCount = 0;
  // Statuses of the first items, at most as many as asked for.
  std::vector<int> Statuses;
  // Items with status 400 or more (0 when "errors" is false).
  int64_t ItemFailures = 0;
  int FirstFailureStatus = 0;
  std::string FirstFailureReason;
};

// One item as read: its "create" status and error reason.
struct bulkItemView {
  struct {
    int64_t Status = 0;
    struct {
      std::string Reason;
    } Error;
  } Create;
};

// Reads the first JSON value of `body` as a bulk answer, keeping the
// statuses of the first `keep` items. Member names are matched without
// regard to case; unknown members are skipped whole. A JSON null is an
// empty summary. On an error ("not a JSON value: ...", "not a JSON object:
// ...", "items is not an array: ...", or the reader's own) the summary read
// so far is returned beside it.
//
// With `skipCleanItems`, an answer that is one valid JSON object (blanks
// after it at most) and whose "errors" reads false is taken from its
// members "took" and "errors" alone: its items, one per record and all
// indexed, are checked for their grammar and counted (ItemCount) but not
// read (Statuses stay empty, whatever their items hold). Every other body
// is read in full, as without the flag.
struct bulkParse {
  bulkSummary summary;
  std::optional<core::Error> err;
};
bulkParse parseBulkResponse(std::string_view body, int keep, bool skipCleanItems = false);

// `reason` cut to kReasonBound bytes with "… (truncated)" appended when it
// is longer; the same rule cuts answer bodies quoted in errors.
std::string truncateReason(std::string_view reason);

}  // namespace quorvand::pipeline::output::httpout::esbulk

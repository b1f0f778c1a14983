/*
 * Turns one collector answer into a verdict for the posted batch, and pulls details of the
 * rejected record out for log lines. Control goes from the transport error to the status, then to
 * the code in the body, and for status 400 to the event the answer names. Positions count from 0
 * within the batch: records before the named one count as accepted, and Drop and Replace list
 * positions from there on. When a needed record does not decode, the half-built verdict is
 * discarded and the batch is retried. Nothing is kept between calls.
 */
#include "pipeline/output/httpout/hec/interpret.h"

#include "core/text/text.h"
#include "pipeline/output/httpout/hec/json_scan.h"
#include "pipeline/output/httpout/hec/record_index.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

// Accepted, Drop and Replace keep their defaults; callers that settle or edit part of the batch
// fill them in afterwards.
httpout::TransitionResult verdict(httpout::Action a, httpout::RetryClass c, std::string_view reason) {
  httpout::TransitionResult v;
  v.Action = a;
  v.RetryClass = c;
  v.Reason = std::string(reason);
  return v;
}

httpout::TransitionResult retry(std::string_view reason) {
  return verdict(httpout::ActionRetry, kClassAnswer, reason);
}

// Codes that can be pinned on one event. With status 400, another code such as 10 ends in a plain
// retry.
bool eventCode(int64_t code) {
  return code == kCodeTooLarge || code == kCodeInvalidDataFormat || code == kCodeIncorrectIndex ||
         code == kCodeNoData || code == kCodeInvalidEvent || code == kCodeInvalidField;
}

// The position the answer names, before any range check.
int64_t namedPosition(const responseBody& body) {
  // A missing number reads as 0 and so names the first record. For code 7, numbers 0 and 1 both
  // give position 0 and 2 gives 1, while a negative number passes through for the caller to judge.
  int64_t n = body.InvalidEventNumber.value_or(0);
  if (body.Code == kCodeIncorrectIndex && n > 0) n -= 1;  // counted from 1
  return n;
}

// Returns a view and not a copy, so it is good only while the bytes behind it live.
std::string_view payloadAt(const httpout::Batch& b, int i) { return b.WireRecord(i).Payload; }

}  // namespace

httpout::TransitionResult Interpreter::Interpret(const httpout::Response& r, const httpout::Batch& b) const {
  // Comes first because without an answer there is no status or body to judge.
  if (r.TransportErr) return verdict(httpout::ActionRetry, kClassTransport, kReasonTransport);
  const int count = b.WireCount();
  if (r.StatusCode == 200) {
    parsedBody p = parseBody(r.Body);
    // Status 200 is not enough: a body with a code other than 0, such as 9, means the batch was
    // not taken.
    if (p.ok && p.body.Code && *p.body.Code != 0) return retry(kReasonHTTPError);
    httpout::TransitionResult v = verdict(httpout::ActionAccept, kClassAnswer, "");
    v.Accepted = count;
    if (!p.ok) {
      v.Reason = std::string(kReasonAcceptedUnparseableBody);
    } else if (!p.body.Code) {
      v.Reason = std::string(kReasonAcceptedWithoutCode);
    }
    return v;
  }
  if (r.StatusCode == 413) {
    // A lone record cannot be halved, so it gets a verdict of its own. The body is not consulted
    // for 413.
    if (count > 1) return verdict(httpout::ActionSplit, kClassAnswer, kReasonTooLarge);
    return verdict(httpout::ActionOversizedSingle, kClassAnswer, kReasonTooLarge);
  }
  if (r.StatusCode == 400) {
    parsedBody p = parseBody(r.Body);
    if (p.ok && p.body.Code) {
      // A single record with a bare code 5 falls through to the next test. There the missing
      // number reads as 0 and the record is dropped.
      if (*p.body.Code == kCodeTooLarge && !p.body.InvalidEventNumber && count > 1)
        return verdict(httpout::ActionSplit, kClassAnswer, kReasonTooLarge);
      if (eventCode(*p.body.Code)) return interpretBadRequest(p.body, b);
    }
  }
  return retry(kReasonHTTPError);
}

httpout::TransitionResult Interpreter::interpretBadRequest(const responseBody& body, const httpout::Batch& b) const {
  const int count = b.WireCount();
  int64_t n = namedPosition(body);
  if (n < 0) return retry(kReasonNegativeInvalidEventNumber);
  if (n >= count) {
    // Taking such a number as the first record would drop a record the
    // collector may have indexed (and the next one on the resend). Only a
    // lone record is surely the one meant; a larger batch is halved until
    // the collector names the event inside one.
    if (count > 1) return verdict(httpout::ActionSplit, kClassAnswer, kReasonInvalidEventNumberOutOfRange);
    n = 0;
  }
  // For a non-empty batch n now lies between 0 and count - 1, so narrowing it to int loses
  // nothing.
  const int pos = static_cast<int>(n);
  if (body.Code == kCodeIncorrectIndex) return interpretIncorrectIndex(pos, b);
  // When the rejected record is the last, nothing is left to send and the batch is done. Number 2
  // with code 6 gives accept in a batch of 3, but resend in a batch of 5, where positions 3 and 4
  // remain.
  httpout::TransitionResult v =
      verdict(pos == count - 1 ? httpout::ActionAccept : httpout::ActionResend, kClassAnswer, kReasonSkipInvalidEvent);
  v.Accepted = pos;
  v.Drop = {pos};
  return v;
}

httpout::TransitionResult Interpreter::interpretIncorrectIndex(int n, const httpout::Batch& b) const {
  // Decided before any record is decoded, so this behavior never ends in an undecodable reason.
  if (IncorrectIndex == IncorrectIndexBehavior::Retry) return retry(kReasonIncorrectIndexRetry);
  const int count = b.WireCount();
  auto idx = topLevelIndex(payloadAt(b, n));
  if (!idx) return retry(kReasonUndecodableFailedRecord);
  // Later records match only a string index equal to the rejected one (the
  // empty string when the rejected record had none).
  const bool matchable = idx->isString || !idx->exists;
  // Refers into idx, which therefore has to outlive the matches lambda below.
  const std::string& value = idx->value;
  // Whether record j belongs with the rejected one; nullopt when it does
  // not decode.
  auto matches = [&](int j) -> std::optional<bool> {
    auto other = topLevelIndex(payloadAt(b, j));
    if (!other) return std::nullopt;
    // A rejected index that is neither a string nor absent, such as a number, matches no later
    // record, so the rejected record alone is handled.
    return matchable && other->isString && other->value == value;
  };

  if (IncorrectIndex == IncorrectIndexBehavior::Drop) {
    httpout::TransitionResult v = verdict(httpout::ActionResend, kClassAnswer, kReasonIncorrectIndexDrop);
    v.Accepted = n;
    v.Drop.push_back(n);
    for (int j = n + 1; j < count; ++j) {
      auto m = matches(j);
      // One undecodable record gives up the whole verdict, since it cannot be told whether it
      // shares the rejected index.
      if (!m) return retry(kReasonUndecodableRecord);
      if (*m) v.Drop.push_back(j);
    }
    // Drops are distinct positions from n on, so this sum reaches count only when the whole tail
    // is dropped. With a, bad, bad it is 1 + 2 = 3 and the batch is accepted; with a, bad, b, bad,
    // c it is 3 of 5 and b and c are resent.
    if (n + static_cast<int>(v.Drop.size()) == count) v.Action = httpout::ActionAccept;
    return v;
  }

  auto stripped = stripTopLevelIndex(payloadAt(b, n));
  if (!stripped) return retry(kReasonUndecodableFailedRecord);
  if (!stripped->removed) {
    // The collector rejected the token's default index: nothing to repair.
    if (n == 0) return retry(kReasonIncorrectIndexUnrepairable);
    // The records before n are settled, so resending the rest unedited still makes progress. At
    // position 0 it would send the same batch again, hence the retry above.
    httpout::TransitionResult v = verdict(httpout::ActionResend, kClassAnswer, kReasonIncorrectIndexUnrepairable);
    v.Accepted = n;
    return v;
  }
  httpout::TransitionResult v = verdict(httpout::ActionResend, kClassAnswer, kReasonIncorrectIndexRedirect);
  v.Accepted = n;
  v.Replace.push_back({n, std::move(stripped->record)});
  for (int j = n + 1; j < count; ++j) {
    auto m = matches(j);
    if (!m) return retry(kReasonUndecodableRecord);
    if (!*m) continue;
    auto s = stripTopLevelIndex(payloadAt(b, j));
    // A match has a string index, so stripping must remove something; if it does not, the record
    // is not to be trusted for a rewrite.
    if (!s || !s->removed) return retry(kReasonUndecodableRecord);
    v.Replace.push_back({j, std::move(s->record)});
  }
  // Stays a resend even when each remaining record was rewritten, because the rewritten ones still
  // have to be delivered.
  return v;
}

// Used for describing a rejection, so it falls back to the first record where interpretBadRequest
// would retry or split.
int rejectedPosition(const httpout::Response& r, const httpout::Batch& b) {
  parsedBody p = parseBody(r.Body);
  int64_t n = namedPosition(p.body);
  if (n < 0 || n >= b.WireCount()) return 0;
  return static_cast<int>(n);
}

rejected rejectedIndex(const httpout::Response& r, const httpout::Batch& b) {
  rejected out;
  if (b.WireCount() == 0) return out;
  out.record = payloadAt(b, rejectedPosition(r, b));
  auto idx = topLevelIndex(out.record);
  // A missing or non-string index leaves the text empty, while the record bytes are still
  // returned.
  if (idx && idx->isString) out.index = std::move(idx->value);
  return out;
}

std::optional<recordMembers> decodeMembers(std::string_view record) {
  static const core::Error notObject("record is not a JSON object");
  jsonScan s(record);
  recordMembers out;
  auto err = walkObject(s, notObject, [&](std::string_view name, size_t) -> std::optional<core::Error> {
    // Stays empty for a value that is not a string, which keeps the member's name in the result
    // without a text.
    std::optional<std::string> text;
    if (s.peek() == '"') {
      auto raw = s.rawString();
      if (!raw) return raw.error();
      text = jsonScan::decode(*raw);
    } else if (auto e = s.skipValue()) {
      return e;
    }
    // Names are compared after decoding, so an escaped spelling is the same member, and of
    // duplicates the last one wins.
    out.insert_or_assign(jsonScan::decode(name), std::move(text));
    return std::nullopt;
  });
  // Anything left after the closing brace makes the record undecodable too.
  if (err || !s.atEnd()) return std::nullopt;
  return out;
}

std::optional<recordMembers> rejectedEvent(const httpout::Response& r, const httpout::Batch& b) {
  if (b.WireCount() == 0) return std::nullopt;
  return decodeMembers(payloadAt(b, rejectedPosition(r, b)));
}

std::string describeIncorrectIndex(const httpout::Response& r, const httpout::Batch& b) {
  auto members = rejectedEvent(r, b);
  if (!members) return {};
  std::string out;
  // Fixes the order of the output, whatever order the record has. Each part starts with a space so
  // that the result can be appended to other text.
  for (std::string_view name : {"index", "sourcetype", "source"}) {
    auto it = members->find(name);
    if (it == members->end() || !it->second) continue;
    out.push_back(' ');
    out.append(name);
    out.push_back('=');
    core::text::AppendQuoted(out, *it->second);
  }
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::hec

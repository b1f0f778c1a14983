// The boundary between the delivery engine and an output flavour: what a
// transport answers, how a flavour judges the answer (TransitionResult), the
// hooks an output gives the engine, and what one delivered batch came to.
//
// A flavour supplies a Transport that posts one body and an Interpret hook
// that turns each Response into a verdict:
//
//   httpout::Hooks hooks;
//   hooks.Interpret = [](const httpout::Response& r, const httpout::Batch& b) {
//     httpout::TransitionResult v;
//     if (r.StatusCode == 200) { v.Accepted = b.WireCount(); return v; }
//     v.Action = httpout::ActionRetry;
//     v.Reason = "unavailable";
//     return v;
//   };
//
// The engine validates every verdict (TransitionResult::Validate) before it
// acts on it. Hooks run synchronously on the engine's tasks; see each field
// for when. All types here are plain values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/httpx/secrets.h"
#include "core/httpx/url.h"
#include "core/signal.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/record.h"

namespace quorvand::pipeline::output::httpout {

// What a transport returns for one post.
struct Response {
  int StatusCode = 0;  // 0 when no answer arrived
  std::string Body;    // possibly cut by the transport
  bool BodyTruncated = false;
  std::string ContentType;  // the answer's "Content-Type", as sent
  std::optional<core::Error> TransportErr;  // the request itself failed
  // The endpoint that answered (scheme, user information and host only),
  // when the transport knows it: a later request about this post (an
  // acknowledgement poll) must go to the same peer.
  std::optional<core::httpx::URL> Endpoint;
  // The secret values of the request (core/httpx/secrets.h): whatever of
  // the body is logged goes through LoggableBody.
  std::shared_ptr<const core::httpx::Secrets> RequestSecrets;
};

// Posts one body for one batch (or part of one) and reports the answer.
using Transport = std::function<Response(const core::Context&, const Batch&, std::string_view body)>;

// A flavour's verdict kind.
enum Action : int {
  ActionAccept = 0,           // every record settled (taken or dropped)
  ActionRetry = 1,            // nothing taken: post the same body after back-off
  ActionSplit = 2,            // too large: post the two halves
  ActionResend = 3,           // part taken or changed: post the rest
  ActionOversizedSingle = 4,  // a batch of one record too large even alone
};
// "accept", "retry", "split", "resend", "oversized-single"; any other value
// "action(%d)".
std::string String(Action a);

// A flavour's own classification of a verdict; forwarded to OnVerdict only.
using RetryClass = int;

struct SecondaryRecord {
  std::string Payload;
};

// Records an accepted answer asks to deliver elsewhere.
struct Secondary {
  std::string Partition;
  std::string Origin;
  std::vector<SecondaryRecord> Records;
};

struct TransitionResult {
  // Wire records, from the start of the batch, the destination took.
  int Accepted = 0;
  httpout::Action Action = ActionAccept;
  httpout::RetryClass RetryClass = 0;
  // Positions settled without delivery (acknowledged when the tree
  // completes).
  std::vector<int> Drop;
  // Records whose payload changes for the next post (resend only).
  std::vector<Replacement> Replace;
  // Records to deliver elsewhere (accept only).
  std::shared_ptr<httpout::Secondary> Secondary;
  // Short reason shown in the engine's log lines.
  std::string Reason;
  // The flavour logged this verdict itself.
  bool Logged = false;

  // Checks the verdict against a batch of n wire records; the error (a plain
  // message) names the first rule broken.
  core::Result<void> Validate(int n) const;
};

enum DeliveryStatus : int {
  StatusDelivered = 0,  // the tree completed; its callbacks may be released
  StatusAbandoned = 1,  // the engine closed or its context ended
};

// What the delivery of one batch tree came to.
struct DeliveryOutcome {
  DeliveryStatus Status = StatusDelivered;
  int Posted = 0;   // sum of Accepted over accept and resend verdicts
  int Dropped = 0;  // drops of those verdicts plus oversized records dropped
  int Retries = 0;
  std::string Reason;
};

enum Confirmation : int {
  Confirmed = 0,         // interpret the response
  ConfirmRepost = 1,     // post the same body again after back-off
  ConfirmAbandoned = 2,  // the wait ended without confirmation
};

// Waits for the destination's confirmation of a posted batch. `closing`
// closes when the engine closes.
using ConfirmWait = std::function<Confirmation(const core::Context&, const core::Signal& closing)>;

// The output's hooks. Interpret is required; the others may stay empty.
struct Hooks {
  // Every answer of the transport, to decide what to do with the batch.
  std::function<TransitionResult(const Response&, const Batch&)> Interpret;
  // After a post: a wait for the destination's confirmation, or an empty
  // function when there is nothing to wait for. Being set also enables the
  // delivery window (ConfirmWindow).
  std::function<ConfirmWait(const Response&, const Batch&)> Confirm;
  // An accepted answer asks for a second delivery of some records. True
  // when the records were settled there (taken, or refused for good); false
  // when the delivery was abandoned because the engine closes or ctx ended:
  // the batch is then abandoned too, its records left unacknowledged (read
  // again after a restart) rather than acknowledged with nobody holding
  // them.
  std::function<bool(const core::Context&, const core::Signal& closing, const httpout::Secondary&)> Secondary;
  // After each interpreted answer.
  std::function<void(const TransitionResult&)> OnVerdict;
  // Once per batch when its delivery ended, delivered or abandoned.
  std::function<void(const Batch&, const DeliveryOutcome&)> OnOutcome;
  // The number of live partitions, after creations and retirements (called
  // under the engine's lock: record the value only).
  std::function<void(int)> OnPartitionCount;
  // Bytes held in the memory budget, after every return and every group of
  // takes: as a batcher takes the group's records, before a publisher waits
  // and at a flush (under the budget's lock: record the value only).
  std::function<void(int64_t)> OnBudgetUsed;
  // The number of failing partitions, after every change (under a lock:
  // record the value only).
  std::function<void(int64_t)> OnFailingPartitions;
  // Set: a publish made within a publish group of its task
  // (pipeline::InPublishGroup) may be held back and admitted with the rest
  // of the group as the group ends, each record as Publish would admit it.
  // A held record that is not taken then (the engine closing) is handed
  // here, its acknowledgement callback still in it and unrun, where
  // Publish would have returned false. Runs on the publishing task.
  std::function<void(Record&)> OnRefused;
  // The transport sends an uncompressed (level 0) body from the batch's
  // wire records itself (Batch::WireRecord): it is handed an empty body
  // rather than their payloads put together into one.
  bool PlainFromRecords = false;
};

// " body=%q" of the first 200 bytes of the body (LoggableBody); empty for an
// empty body.
std::string BodySnippet(const Response& r);

// The body as every log line and error of an output shows it: each secret
// value the request carried (its token, the Base64 of its basic and proxy
// credentials, configured header values, query values) replaced by a
// marker, for a peer or proxy whose error page echoes the request.
std::string LoggableBody(const Response& r);

}  // namespace quorvand::pipeline::output::httpout

/*
 * Checks the verdicts given on a posted batch and produces the text that logs show for actions and
 * response bodies. Validate applies rules common to every verdict first, then those of its action,
 * and returns the first broken rule as an error. BodySnippet builds on LoggableBody, so redaction
 * comes before shortening. Nothing here keeps state between calls.
 */
#include "pipeline/output/httpout/delivery.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text/text.h"

namespace quorvand::pipeline::output::httpout {

std::string String(Action a) {
  switch (a) {
    case ActionAccept:
      return "accept";
    case ActionRetry:
      return "retry";
    case ActionSplit:
      return "split";
    case ActionResend:
      return "resend";
    case ActionOversizedSingle:
      return "oversized-single";
  }
  // Reached by values outside the enumeration, for example one cast from an int: 7 gives
  // "action(7)".
  return fmt::format("action({})", static_cast<int>(a));
}

std::string LoggableBody(const Response& r) {
  // Without a set of secrets there is nothing to search for, and the body is returned whole,
  // truncated or not.
  if (!r.RequestSecrets) return r.Body;
  // A body cut by the read bound may end inside a secret.
  return r.BodyTruncated ? r.RequestSecrets->RedactExcerpt(r.Body) : r.RequestSecrets->Redact(r.Body);
}

std::string BodySnippet(const Response& r) {
  if (r.Body.empty()) return {};
  std::string out = " body=";
  // Redacted before the cut: a secret across the 200th byte goes whole.
  core::text::AppendQuoted(out, std::string_view(LoggableBody(r)).substr(0, 200));
  return out;
}

namespace {

// Positions of one list: range and uniqueness.
core::Result<void> checkPositions(std::string_view kind, const std::vector<int>& positions, int n) {
  // The clamp stops a negative n from turning into a huge size. The range check comes before the
  // lookup, so seen is indexed only within bounds.
  std::vector<char> seen(static_cast<size_t>(std::max(n, 0)), 0);
  for (int p : positions) {
    if (p < 0 || p >= n) return core::Fail(fmt::format("{} index {} out of range ({} wire records)", kind, p, n));
    if (seen[static_cast<size_t>(p)]) return core::Fail(fmt::format("{} index {} listed twice", kind, p));
    seen[static_cast<size_t>(p)] = 1;
  }
  return core::Ok();
}

}  // namespace

// Positions count from the start of the batch as posted, not from the first unaccepted record.
// Range and uniqueness are settled first, so the number of drops is at most n and the sums below
// cannot overflow.
core::Result<void> TransitionResult::Validate(int n) const {
  if (Accepted < 0 || Accepted > n) {
    return core::Fail(fmt::format("accepted {} out of range ({} wire records)", Accepted, n));
  }
  if (auto r = checkPositions("drop", Drop, n); !r) return r;
  std::vector<int> replaced;
  replaced.reserve(Replace.size());
  for (const Replacement& r : Replace) replaced.push_back(r.Index);
  if (auto r = checkPositions("replace", replaced, n); !r) return r;
  for (const Replacement& r : Replace) {
    if (std::find(Drop.begin(), Drop.end(), r.Index) != Drop.end()) {
      return core::Fail(fmt::format("record {} both dropped and replaced", r.Index));
    }
    if (r.Payload.empty()) {
      return core::Fail(fmt::format("record {} replaced with an empty payload (use drop)", r.Index));
    }
  }
  const int drops = static_cast<int>(Drop.size());
  const bool untouched = Accepted == 0 && Drop.empty() && Replace.empty();
  switch (Action) {
    case ActionAccept:
      // Accepted and dropped records must add up to the batch: with n = 3, accepting 2 and
      // dropping 1 passes, while accepting 2 alone fails.
      if (Accepted + drops != n) {
        return core::Fail(fmt::format(
            "accept accounts for {} of {} records (accepted {} + dropped {}); resend the remainder instead",
            Accepted + drops, n, Accepted, drops));
      }
      if (!Replace.empty()) return core::Fail("accept cannot replace records");
      break;
    case ActionRetry:
      if (!untouched) return core::Fail("retry must leave the batch untouched (accepted/drop/replace set)");
      break;
    case ActionSplit:
      if (n < 2) return core::Fail("split of a batch with fewer than two records (use oversized-single)");
      if (!untouched) return core::Fail("split must leave the batch untouched (accepted/drop/replace set)");
      break;
    case ActionResend:
      if (untouched) {
        return core::Fail("resend without progress would rederive the same payload forever (use retry)");
      }
      // Records below Accepted are already taken, so a resend may neither drop nor replace them.
      // With Accepted = 2 and n = 3, index 2 is the only one left.
      for (int p : Drop) {
        if (p < Accepted) {
          return core::Fail(fmt::format("drop index {} outside the unaccepted range [{},{})", p, Accepted, n));
        }
      }
      for (const Replacement& r : Replace) {
        if (r.Index < Accepted) {
          return core::Fail(
              fmt::format("replace index {} outside the unaccepted range [{},{})", r.Index, Accepted, n));
        }
      }
      if (n - Accepted - drops <= 0) {
        return core::Fail(fmt::format("resend leaves {} records to send (use accept — drops are terminal there)",
                                      n - Accepted - drops));
      }
      break;
    case ActionOversizedSingle:
      if (n != 1) return core::Fail(fmt::format("oversized-single on a batch of {} records (use split)", n));
      if (!untouched) return core::Fail("oversized-single must leave the batch untouched");
      break;
    default:
      return core::Fail(fmt::format("unknown action {}", static_cast<int>(Action)));
  }
  // Checked after the switch, so an unknown action or a rule of the action itself is reported
  // before a misplaced secondary delivery.
  if (Secondary && Action != ActionAccept) {
    return core::Fail(fmt::format("secondary delivery with action {} (only accept)", String(Action)));
  }
  return core::Ok();
}

}  // namespace quorvand::pipeline::output::httpout

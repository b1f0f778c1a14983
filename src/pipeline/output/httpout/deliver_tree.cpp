/*
 * Posts a batch as a depth-first walk over the pieces it is split into, one piece at a time. cur_
 * is the piece being sent and pending_ a stack of those waiting. Each pass of the loop in run()
 * may split cur_ before sending; otherwise it gets the body, posts it, waits for a confirmation if
 * a hook asks for one, and acts on the checked verdict. That moves on to a pending piece, replaces
 * cur_, or keeps it for another pass after back-off. Attempt number, counts and warning flags
 * belong to the whole tree; the oversized streak, reached through the spec, outlasts the call.
 */
#include "pipeline/output/httpout/deliver_tree.h"

#include <algorithm>
#include <vector>

#include "core/text/text.h"
#include "pipeline/output/httpout/engine_impl.h"
#include "pipeline/loss/loss.h"

namespace quorvand::pipeline::output::httpout {

const core::log::Logger& packageLogger() {
  static const core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/httpout");
  return l;
}

namespace {

// True when the concatenated wire payloads of a and b are the same bytes,
// compared piece by piece without building either concatenation.
bool samePayload(const Batch& a, const Batch& b) {
  // Equal totals are checked first because the loop below stops as soon as either side runs out of
  // records; without this, a batch that is a prefix of the other would pass as equal.
  if (a.PayloadBytes() != b.PayloadBytes()) return false;
  int ia = 0;
  int ib = 0;
  size_t oa = 0;
  size_t ob = 0;
  while (ia < a.WireCount() && ib < b.WireCount()) {
    std::string_view pa = std::string_view(a.WireRecord(ia).Payload).substr(oa);
    std::string_view pb = std::string_view(b.WireRecord(ib).Payload).substr(ob);
    const size_t n = std::min(pa.size(), pb.size());
    if (pa.substr(0, n) != pb.substr(0, n)) return false;
    oa += n;
    ob += n;
    // Each pass finishes at least one of the two records, so the loop advances even over empty
    // payloads. With a = "ab","c" and b = "a","bc" the passes compare "a", then "b", then "c",
    // while oa and ob remember how far into the unfinished record each side is.
    if (oa == a.WireRecord(ia).Payload.size()) {
      ++ia;
      oa = 0;
    }
    if (ob == b.WireRecord(ib).Payload.size()) {
      ++ib;
      ob = 0;
    }
  }
  return true;
}

// One call of deliverTree: the state its steps share.
class treeDelivery {
 public:
  // Keeps references to the context, root and spec, so all three must outlive the object. The
  // counters start fresh here and are not reset by run(), so one object serves one delivery.
  treeDelivery(const core::Context& ctx, const std::shared_ptr<Batch>& root, const deliverySpec& spec)
      : ctx_(ctx),
        root_(root),
        spec_(spec),
        log_(spec.log != nullptr ? *spec.log : packageLogger()),
        partition_(core::text::Quote(root->Partition())) {}

  DeliveryOutcome run();

 private:
  // kPass means take another pass of the loop with cur_ as it is; kAbandon means the caller must
  // return abandon() at once.
  enum class next { kPass, kAbandon };

  // Back-off sleep of the current attempt; false when cut short.
  bool sleep(bool parked) {
    const core::Duration d = spec_.backoff.delay(attempt_);
    if (parked && spec_.park) spec_.park();
    const bool full = sleepBackoff(ctx_, &spec_.closing, d);
    // Runs even when the sleep was cut short, so each park is paired with a resume and the sender
    // comes back in the state it left.
    if (parked && spec_.resume) spec_.resume();
    return full;
  }
  // Looks for a close first, so a closing engine does not start another back-off. It sleeps
  // unparked: with a delivery window, the partition's posting lock is not given up during these
  // retries.
  next sleepOrAbandon() {
    if (spec_.closeRequested(ctx_)) return next::kAbandon;
    return sleep(false) ? next::kPass : next::kAbandon;
  }
  next stuck(const std::string& reason);
  DeliveryOutcome succeed(const std::function<bool()>& secondary);
  DeliveryOutcome abandon();
  // Needs at least two records in cur_, which both callers check.
  void splitCurrent() {
    auto [left, right] = cur_->SplitHalves();
    // This task compresses the left half next; the right one meanwhile on
    // the shared pool, so a split costs about one half's time, not two.
    // Halves the pool made ahead come with their bodies made (or being
    // made): submitting them again costs nothing.
    if (right->State().gzipLevel != 0) compressPool::shared().submit(right, spec_.maxCompressed);
    // The right half goes on top of the stack and the left is sent first, so records go out in
    // their order. If ABCD splits into AB and CD, and AB again into A and B, the stack holds CD
    // then B, and the posts are A, B, CD.
    pending_.push_back(std::move(right));
    cur_ = std::move(left);
  }
  std::function<bool()> prepareSecondary(const TransitionResult& v);

  const core::Context& ctx_;
  const std::shared_ptr<Batch>& root_;
  const deliverySpec& spec_;
  const core::log::Logger& log_;
  const std::string partition_;  // quoted

  std::shared_ptr<Batch> cur_;
  std::vector<std::shared_ptr<Batch>> pending_;
  // Raised at the top of each pass, so the first post is attempt 0. Passes that are no retry take
  // the step back: a split before sending, and moving on after an accepted piece.
  int attempt_ = -1;
  DeliveryOutcome out_;
  bool warned_ = false;
  bool parkWarned_ = false;
  int64_t rootTotal_ = 0;
  // Replacement bytes used so far by the whole tree, held to at most rootTotal_. With a root of
  // 1000 bytes, replacements of 600 pass, and a further 500 are refused, since 1100 is over.
  int64_t replaced_ = 0;
};

// Leaves cur_ and pending_ untouched, so kPass posts the same payload again.
treeDelivery::next treeDelivery::stuck(const std::string& reason) {
  warned_ = true;
  if (spec_.hooks.onStuck) spec_.hooks.onStuck();
  log_.Warn().Printf(
      "cannot make progress on a batch of {} records for partition {}: {} — retrying the same payload "
      "unacknowledged until the destination heals (nothing is dropped; a restart re-reads from the source)",
      cur_->WireCount(), partition_, reason);
  return sleepOrAbandon();
}

DeliveryOutcome treeDelivery::succeed(const std::function<bool()>& secondary) {
  // The records a secondary delivery carries are acknowledged with the tree
  // only once it settled them: one abandoned at close abandons the tree.
  if (secondary && !secondary()) return abandon();
  out_.Status = StatusDelivered;
  // attempt_ is still -1 when an empty root succeeds without a post; the max reports that as 0
  // retries.
  out_.Retries = std::max(attempt_, 0);
  if (out_.Retries > 0) {
    // Success after retries is told at info level only if something was warned about before, so
    // that a logged problem also gets its logged end.
    const auto& l = warned_ ? log_.Info() : log_.Debug();
    l.Printf("successfully posted after {} retries (partition={}, {} records)", out_.Retries, partition_,
             root_->WireCount());
  }
  if (spec_.hooks.onOutcome) spec_.hooks.onOutcome(*root_, out_);
  return out_;
}

DeliveryOutcome treeDelivery::abandon() {
  out_.Status = StatusAbandoned;
  out_.Retries = std::max(attempt_, 0);
  if (spec_.hooks.onOutcome) spec_.hooks.onOutcome(*root_, out_);
  return out_;
}

// Turns the verdict's secondary delivery into a call to make later, or an empty function when
// there is none. The closure shares ownership of the records, so they stay alive after the verdict
// and cur_ are gone. It returns false when the tree must be abandoned.
std::function<bool()> treeDelivery::prepareSecondary(const TransitionResult& v) {
  if (!v.Secondary) return {};
  std::shared_ptr<Secondary> sec = v.Secondary;
  if (spec_.hooks.secondary) {
    return [this, sec] { return spec_.hooks.secondary(ctx_, spec_.closing, *sec); };
  }
  return [this, sec] {
    const auto n = static_cast<int64_t>(sec->Records.size());
    log_.Warn().Printf(
        "flavor requested a secondary delivery of {} records but no secondary handler is wired; dropping it{}", n,
        loss::Events("no_secondary_handler", n));
    return true;
  };
}

DeliveryOutcome treeDelivery::run() {
  if (root_->WireCount() == 0) return succeed({});
  rootTotal_ = root_->PayloadBytes();
  cur_ = root_;
  for (;;) {
    ++attempt_;
    // Split before sending. At level 0 the body's length is the payload
    // length, so an oversized batch is never concatenated just to measure it.
    if (spec_.maxCompressed > 0 && cur_->WireCount() > 1) {
      // An empty answer does not split: the piece goes on to the body step, where a compression
      // error is handled.
      const std::optional<bool> over = cur_->CompressedOver(spec_.maxCompressed);
      if (over && *over) {
        splitCurrent();
        --attempt_;
        continue;
      }
    }
    // A transport that sends an uncompressed body from the records needs
    // no copy of them put together.
    const bool fromRecords = spec_.hooks.plainFromRecords && cur_->State().gzipLevel == 0;
    auto body = fromRecords ? core::Result<std::string_view>(std::string_view()) : cur_->Compressed();
    if (!body) {
      if (stuck("compressing the batch: " + body.error().Message()) == next::kAbandon) return abandon();
      continue;
    }

    Response resp = spec_.transport(ctx_, *cur_, *body);
    // Used only in log lines. The view is empty when the transport sends from the records, so the
    // payload size stands in for it.
    const size_t bodyBytes = fromRecords ? static_cast<size_t>(cur_->PayloadBytes()) : body->size();

    if (spec_.hooks.confirm) {
      // An empty wait means there is nothing to wait for, and the response goes straight to
      // interpret.
      if (ConfirmWait wait = spec_.hooks.confirm(resp, *cur_)) {
        if (spec_.park) spec_.park();
        const Confirmation c = wait(ctx_, spec_.closing);
        if (spec_.resume) spec_.resume();
        if (c == ConfirmRepost) {
          warned_ = true;
          if (spec_.closeRequested(ctx_)) return abandon();
          // Parks again for the back-off, as the wait before it did, so a repost does not hold the
          // posting lock while it sleeps.
          if (!sleep(true)) return abandon();
          continue;
        }
        if (c == ConfirmAbandoned) {
          if (spec_.closeRequested(ctx_)) return abandon();
          if (stuck("confirm abandoned without close or cancellation") == next::kAbandon) return abandon();
          continue;
        }
      }
    }

    TransitionResult v = spec_.hooks.interpret(resp, *cur_);
    // Checked before any count or piece is touched, and before onVerdict, so a verdict that does
    // not fit the piece changes nothing but the stuck state.
    if (auto ok = v.Validate(cur_->WireCount()); !ok) {
      if (stuck("invalid flavor verdict: " + ok.error().Message()) == next::kAbandon) return abandon();
      continue;
    }
    if (spec_.hooks.onVerdict) spec_.hooks.onVerdict(v);
    if (v.Logged) warned_ = true;

    switch (v.Action) {
      case ActionAccept: {
        out_.Posted += v.Accepted;
        out_.Dropped += static_cast<int>(v.Drop.size());
        if (v.Accepted > 0) {
          // An accepted record shows that the destination does not refuse everything, so the run
          // of oversized drops starts over and a later parking warns again.
          spec_.streak->count = 0;
          parkWarned_ = false;
        }
        std::function<bool()> secondary = prepareSecondary(v);
        if (pending_.empty()) return succeed(secondary);
        // A part taken whole frees its payloads now rather than when the
        // tree completes, which is after the rest of the tree was posted.
        // The last part's go with the tree, on the completer, which is as
        // soon and off the way to the next post.
        if (v.Accepted == cur_->WireCount() && v.Drop.empty() && !v.Secondary) {
          // Pieces are pending only after a split, so cur_ is not the root here; the root is still
          // needed for the final log line and the outcome hook.
          if (!spec_.releaseAside || !spec_.releaseAside(cur_)) cur_->ReleasePayloads();
        }
        cur_ = std::move(pending_.back());
        pending_.pop_back();
        // Settled before the next piece is posted; a failure leaves the remaining pieces unsent.
        if (secondary && !secondary()) return abandon();
        --attempt_;
        continue;
      }
      case ActionRetry: {
        if (!v.Logged) {
          // With a threshold of 3, attempts 0 to 2 log at debug level and the first warning is
          // printed as attempt 4.
          const bool warn = attempt_ >= spec_.failureWarnThreshold;
          warned_ = warned_ || warn;
          const auto& l = warn ? log_.Warn() : log_.Debug();
          if (resp.TransportErr) {
            l.Printf(
                "failed to post a batch of {} records for partition {}: {} — verify the connection; retrying "
                "with backoff (attempt {})",
                cur_->WireCount(), partition_, resp.TransportErr->Message(), attempt_ + 1);
          } else {
            l.Printf(
                "failed to post a batch of {} records for partition {} (status={} reason={} compressed={}{}) — "
                "retrying with backoff (attempt {})",
                cur_->WireCount(), partition_, resp.StatusCode, v.Reason, bodyBytes, BodySnippet(resp),
                attempt_ + 1);
          }
        }
        if (sleepOrAbandon() == next::kAbandon) return abandon();
        continue;
      }
      case ActionSplit: {
        warned_ = true;
        // A hook that logged the verdict said why it splits (an event
        // number past the batch is no refusal for size).
        if (!v.Logged) {
          log_.Warn().Printf(
              "the destination rejected a batch of {} records as too large (status={} reason={} compressed={} "
              "uncompressed={}{}): splitting in half and retrying (partition={})",
              cur_->WireCount(), resp.StatusCode, v.Reason, bodyBytes, cur_->PayloadBytes(), BodySnippet(resp),
              partition_);
        }
        if (cur_->WireCount() >= 2) {
          splitCurrent();
          // No back-off, as the next body is a smaller one. The attempt is not taken back, so a
          // split the destination asked for counts as a retry.
          continue;
        }
        if (stuck("split of an unsplittable batch") == next::kAbandon) return abandon();
        continue;
      }
      case ActionResend: {
        out_.Posted += v.Accepted;
        out_.Dropped += static_cast<int>(v.Drop.size());
        if (!v.Replace.empty()) {
          int64_t sum = 0;
          for (const Replacement& r : v.Replace) sum += static_cast<int64_t>(r.Payload.size());
          if (replaced_ + sum > rootTotal_) {
            if (stuck("replacements exceed the root payload") == next::kAbandon) return abandon();
            continue;
          }
          replaced_ += sum;
        }
        if (v.Accepted > 0) {
          spec_.streak->count = 0;
          parkWarned_ = false;
        }
        std::vector<int> removal;
        removal.reserve(static_cast<size_t>(v.Accepted) + v.Drop.size());
        // Accepted counts records from the front of the piece, while Drop holds indices. Accepted
        // 2 with Drop {4} gives {0, 1, 4}, so of five records 2 and 3 are sent again.
        for (int i = 0; i < v.Accepted; ++i) removal.push_back(i);
        removal.insert(removal.end(), v.Drop.begin(), v.Drop.end());
        auto derived = cur_->WithEdits(removal, v.Replace);
        if (!derived) {
          if (stuck("applying the flavor's edits: " + derived.error().Message()) == next::kAbandon) {
            return abandon();
          }
          continue;
        }
        // A resend goes out without back-off, so an unchanged payload would be posted in a tight
        // loop; it is treated as stuck instead.
        if ((*derived)->WireCount() == cur_->WireCount() && samePayload(**derived, *cur_)) {
          if (stuck("resend derived an identical payload") == next::kAbandon) return abandon();
          continue;
        }
        cur_ = std::move(*derived);
        continue;
      }
      case ActionOversizedSingle: {
        oversizedStreak& streak = *spec_.streak;
        // With a budget of 3, three oversized records in a row are dropped, and the fourth is kept
        // and retried until the destination takes a record.
        if (!streak.spent()) {
          ++streak.count;
          ++out_.Dropped;
          warned_ = true;
          std::string excerpt = core::text::Quote(std::string_view(cur_->WireRecord(0).Payload).substr(0, 256));
          log_.Error().Printf(
              "dropping an event the destination rejected as too large even alone in a request (acknowledged "
              "when its batch tree completes; partition={} status={} reason={}{}; {} of {} before parking) "
              "event(truncated)={}{}",
              partition_, resp.StatusCode, v.Reason, BodySnippet(resp), streak.count, streak.budget, excerpt,
              loss::Events("too_large", 1));
          // The drop settles this record, so if nothing is pending the tree is complete and counts
          // as delivered.
          if (pending_.empty()) return succeed({});
          cur_ = std::move(pending_.back());
          pending_.pop_back();
          continue;
        }
        if (spec_.hooks.onStuck) spec_.hooks.onStuck();
        if (!parkWarned_) {
          warned_ = true;
          log_.Warn().Printf(
              "refusing to drop more events as too large: {} in a row were rejected alone (status={}{}) — a body "
              "limit in front of the destination (a proxy or load balancer's client_max_body_size or equivalent) "
              "rejects every event; retrying and acknowledging nothing until it is raised",
              streak.count, resp.StatusCode, BodySnippet(resp));
        }
        if (sleepOrAbandon() == next::kAbandon) return abandon();
        // Limits the warning to one for each parked stretch in this tree; the next accepted record
        // clears it.
        parkWarned_ = true;
        continue;
      }
      // An action this switch does not know settles no records: the piece is kept and retried.
      default:
        if (stuck("unknown action " + String(v.Action)) == next::kAbandon) return abandon();
        continue;
    }
  }
}

}  // namespace

DeliveryOutcome deliverTree(const core::Context& ctx, const std::shared_ptr<Batch>& root,
                            const deliverySpec& spec) {
  return treeDelivery(ctx, root, spec).run();
}

}  // namespace quorvand::pipeline::output::httpout

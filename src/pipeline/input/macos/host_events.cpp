/*
 * Queues host events for a consumer and ties the saving of a detector's baseline to their
 * acknowledgement. Posting encodes a document to a string and appends it under the hub's lock;
 * take hands it out with its callback still attached. ackedBaseline::tell gives the events of one
 * change a shared countdown, and the acknowledgement that ends it writes the bytes to the State.
 * Sequence numbers, compared under the lock of the shared saved record, decide whether a write
 * still counts; a failed write stays there for the next tell.
 */
#include "pipeline/input/macos/host_events.h"

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/input/macos/helpers.h"

namespace quorvand::pipeline::input::macos {
void emitAcked(HostEvents* hub, pipeline::Time at, bool launchd, const hostDocument& doc,
               std::function<void()> ack, std::string ackID) {
  if (hub == nullptr) return;
  std::string message;
  core::jsonx::Writer w(message);
  doc(w);
  if (!w.Ok()) {
    logger().Warn().Printf("macos_events: an event cannot be encoded. {}", w.Error());
    return;
  }
  hostEvent dropped;
  std::lock_guard lock(hub->mu_);
  if (hub->queue_.size() >= HostEvents::kCapacity) {
    // Destroyed after the lock is left: a callback's captures may be heavy.
    dropped = std::move(hub->queue_.front());
    hub->queue_.pop_front();
    hub->dropped_++;
    // Warns at drops 1, 1000, 2000 and so on, so a stalled consumer does not cost a log line per
    // event.
    if (hub->dropped_ == 1 || hub->dropped_ % 1000 == 0) {
      logger().Warn().Printf("macos_events: {} host events dropped, the pipeline is not taking them", hub->dropped_);
    }
  }
  hub->queue_.push_back(hostEvent{at, launchd, std::move(message), std::move(ack), std::move(ackID)});
}

void emit(HostEvents* hub, pipeline::Time at, const hostDocument& doc) { emitAcked(hub, at, false, doc, nullptr, {}); }

std::optional<hostEvent> HostEvents::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  hostEvent ev = std::move(queue_.front());
  queue_.pop_front();
  // pop_front need not give back the deque's memory; swapping with a fresh one releases what a
  // burst had grown.
  if (queue_.empty()) std::deque<hostEvent>().swap(queue_);
  return ev;
}

size_t HostEvents::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

uint64_t HostEvents::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::string eventTime(pipeline::Time t) { return core::text::FormatRFC3339(t); }

ackedBaseline::ackedBaseline(std::string key, std::string ackID)
    : ackID_(std::move(ackID)), saved_(std::make_shared<saved>()) {
  saved_->key = std::move(key);
}

std::pair<std::string, ackedBaseline::loadOutcome> ackedBaseline::load(const core::Context& ctx, State* state) {
  if (state == nullptr) return {{}, nothingStored};
  auto b = state->GetBytes(ctx, saved_->key);
  if (!b) {
    if (Absent(b.error())) return {{}, nothingStored};
    logger().Warn().Printf("macos_status: {} cannot be read from the state; tried again next read. {}", saved_->key,
                           b.error().Message());
    return {{}, readFailed};
  }
  return {std::move(*b), loaded};
}

void ackedBaseline::have(std::string bytes) { handed_ = std::move(bytes); }

void ackedBaseline::tell(const std::shared_ptr<State>& state, HostEvents* hub, pipeline::Time at,
                         const std::function<std::string()>& encode, const std::vector<hostDocument>& events) {
  // Comes before the early return below, so a failed save is tried again even when the reading
  // found no change.
  retry(state);
  if (!state) {
    for (const auto& doc : events) emit(hub, at, doc);
    return;
  }
  if (events.empty() && !handed_.empty()) return;
  std::string bytes = encode();
  // Numbers start at 1, above the initial savedSeq of 0; a reading that returned earlier uses none
  // up.
  const uint64_t seq = ++seq_;
  handed_ = bytes;
  auto target = saved_;
  auto bytesRef = std::make_shared<const std::string>(std::move(bytes));
  if (events.empty()) {
    target->save(state, seq, *bytesRef);
    return;
  }
  // Every event of the change counts down; the last acknowledgement, in
  // whatever order they arrive, saves. An event the hub dropped never
  // acknowledges, so its baseline is never saved and the change comes
  // again after a restart.
  auto remaining = std::make_shared<std::atomic<size_t>>(events.size());
  // The counter holds the full number before the first post, because another task may take and
  // acknowledge one event while later ones are still being posted.
  for (const auto& doc : events) {
    emitAcked(hub, at, false, doc,
              [remaining, target, state, seq, bytesRef] {
                // fetch_sub returns the value before the subtraction: three events see 3, 2 and 1,
                // and the one that sees 1 saves.
                if (remaining->fetch_sub(1, std::memory_order_acq_rel) == 1) target->save(state, seq, *bytesRef);
              },
              ackID_);
  }
}

void ackedBaseline::save(const std::shared_ptr<State>& state, uint64_t seq, const std::string& bytes) {
  saved_->save(state, seq, bytes);
}

void ackedBaseline::retry(const std::shared_ptr<State>& state) {
  std::lock_guard lock(saved_->mu);
  if (saved_->unsaved.empty()) return;
  // A copy, because saveLocked clears or reassigns unsaved while it still holds its bytes
  // parameter by reference.
  const std::string bytes = saved_->unsaved;
  saved_->saveLocked(state, saved_->unsavedSeq, bytes);
}

void ackedBaseline::saved::save(const std::shared_ptr<State>& state, uint64_t seq, const std::string& bytes) {
  std::lock_guard lock(mu);
  saveLocked(state, seq, bytes);
}

void ackedBaseline::saved::saveLocked(const std::shared_ptr<State>& state, uint64_t seq, const std::string& bytes) {
  if (!state) return;
  if (savedSeq > seq) return;
  // With 7 waiting, a late 6 stops here, while the retry of 7 passes because an equal number is
  // not newer.
  if (!unsaved.empty() && unsavedSeq > seq) return;
  auto r = state->SaveBytes(core::Background(), key, bytes);
  if (r) {
    savedSeq = seq;
    unsaved.clear();
    unsavedSeq = 0;
    return;
  }
  logger().Warn().Printf("macos_status: {} cannot be saved to the state; tried again next read. {}", key,
                         r.error().Message());
  unsaved = bytes;
  unsavedSeq = seq;
}

}  // namespace quorvand::pipeline::input::macos

// Host events: the changes the macOS inputs detect (a new boot, accounts
// added, launch items changed, a process turned busy), each a JSON
// document, and the rule by which a detector's baseline is saved only once
// the events that report its change were delivered.
//
// HostEvents is the bounded hub the producers post to and the events input
// (events_input.h) drains. Documents are encoded before the hub's lock is
// taken; a full hub (4096 events) drops its oldest event, whose callback
// then never runs:
//
//   emit(hub, at, [&](core::jsonx::Writer& w) {
//     w.BeginObject().Key("event").String("account_added").Key("name").String(n).EndObject();
//   });
//
// ackedBaseline keeps one detector's baseline (a JSON document under a
// settings key). The reading task compares a new reading with it and calls
// tell with the documents of the change; the new baseline is written to the
// State when the output has acknowledged every one of those events, so a
// change that never reached the output is detected and reported again after
// a restart. A failed write is retried at the next tell; sequence numbers
// keep an older baseline from overwriting a newer one, whatever the order
// in which acknowledgements arrive.
//
// Threads: the hub is safe from any task. An ackedBaseline's load, have and
// tell belong to one reading task; its saves run in the acknowledging
// output's tasks and may outlive the baseline object.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/jsonx/writer.h"
#include "pipeline/field_map.h"
#include "pipeline/input/macos/state.h"

namespace quorvand::pipeline::input::macos {

// A host-event document: writes one JSON object whose first key is
// "event". A writer left failed (a NaN value, say) drops the event.
using hostDocument = std::function<void(core::jsonx::Writer& w)>;

// One queued host event.
struct hostEvent {
  // When the change happened; the event's time.
  pipeline::Time at{};
  // Emitted with the launchd source type.
  bool launchd = false;
  // The encoded document.
  std::string message;
  // Called once when the output acknowledges the event; may be empty.
  std::function<void()> ack;
  // The acknowledgement id; empty for events without ack.
  std::string ackID;
};

// The hub. One exists per macOS assembly, shared by its producers and the
// events input; safe from any task.
class HostEvents {
 public:
  static constexpr size_t kCapacity = 4096;

  // Removes and returns the oldest event, or nothing when empty.
  std::optional<hostEvent> take();
  // Events waiting now.
  size_t size() const;
  // Events dropped since the hub was made because it was full.
  uint64_t dropped() const;

 private:
  friend void emitAcked(HostEvents* hub, pipeline::Time at, bool launchd, const hostDocument& doc,
                        std::function<void()> ack, std::string ackID);

  mutable std::mutex mu_;  // guards queue_ and dropped_
  std::deque<hostEvent> queue_;
  uint64_t dropped_ = 0;
};

// Encodes doc and queues it in hub with its callback and acknowledgement
// id. A null hub does nothing. A document that cannot be encoded is logged
// ("macos_events: an event cannot be encoded. ...") and dropped.
void emitAcked(HostEvents* hub, pipeline::Time at, bool launchd, const hostDocument& doc,
               std::function<void()> ack, std::string ackID);
// emitAcked without launchd flag, callback or id.
void emit(HostEvents* hub, pipeline::Time at, const hostDocument& doc);

// The time inside host-event documents: UTC, RFC 3339 without fraction
// ("2024-03-01T10:00:00Z"); the fraction is cut, not rounded.
std::string eventTime(pipeline::Time t);

class ackedBaseline {
 public:
  // What load found.
  enum loadOutcome { nothingStored = 0, loaded = 1, readFailed = 2 };

  // key: the settings key ("macos.accounts"); ackID: the acknowledgement id
  // of the change events ("macos_status:accounts").
  ackedBaseline(std::string key, std::string ackID);

  // Reads the stored baseline. No state or a key never stored: nothing
  // stored. Another read error is logged ("macos_status: <key> cannot be
  // read from the state; tried again next read. ...") and reported as
  // readFailed; what that means is the caller's decision.
  std::pair<std::string, loadOutcome> load(const core::Context& ctx, State* state);

  // Takes loaded bytes as the baseline already handed, so that an
  // unchanged reading saves nothing.
  void have(std::string bytes);

  // Hands a new baseline with the documents that describe the change.
  // Retries a failed save first. Without state the documents are posted
  // without callbacks and nothing is saved. Without documents: the very
  // first baseline is saved at once, a later one is left (nothing
  // changed). Otherwise the documents are posted in order, at `at`, with
  // the baseline's id; the baseline is saved when all of them were
  // acknowledged.
  void tell(const std::shared_ptr<State>& state, HostEvents* hub, pipeline::Time at,
            const std::function<std::string()>& encode, const std::vector<hostDocument>& events);

  // Writes the baseline of sequence number seq unless a newer one is stored
  // or waits for its retry. A failed write is logged ("macos_status: <key>
  // cannot be saved to the state; tried again next read. ...") and kept for
  // retry.
  void save(const std::shared_ptr<State>& state, uint64_t seq, const std::string& bytes);
  // Writes the baseline whose save failed, if any.
  void retry(const std::shared_ptr<State>& state);

  // The newest baseline handed (or loaded) and its sequence number; the
  // reading task's own view.
  const std::string& handed() const { return handed_; }
  uint64_t seq() const { return seq_; }

 private:
  // What acknowledgements touch; shared with the save callbacks, which may
  // run after the baseline is gone.
  struct saved {
    std::string key;
    std::mutex mu;  // guards the three below
    uint64_t savedSeq = 0;
    std::string unsaved;
    uint64_t unsavedSeq = 0;

    void save(const std::shared_ptr<State>& state, uint64_t seq, const std::string& bytes);
    void saveLocked(const std::shared_ptr<State>& state, uint64_t seq, const std::string& bytes);
  };

  std::string ackID_;
  std::string handed_;
  uint64_t seq_ = 0;
  std::shared_ptr<saved> saved_;
};

}  // namespace quorvand::pipeline::input::macos

// AckChannel: the bookkeeping of the indexer acknowledgement identifiers of
// one request channel ("X-Splunk-Request-Channel"), shared by every thread of
// one configured Splunk output.
//
//   auto ch = std::make_shared<hec::AckChannel>();
//   auto [epoch, changed] = ch->current();
//   ch->hold(epoch, 7);                 // a batch waits on ackId 7
//   ...
//   ch->release(epoch, 7);              // that batch is resolved
//
// The collector numbers its acknowledgement ids per channel and starts over
// when it restarts (or the client fails over to another collector), so ids
// are only compared within one epoch: `restart` advances the epoch, closes
// the `changed` signal of the old one (sleeping pollers wake) and forgets
// what the old epoch held. Every operation takes the channel's own mutex;
// callers may hold their registry's mutex while calling (never the
// reverse). Safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/signal.h"

namespace quorvand::pipeline::output::httpout::hec {

class AckChannel {
 public:
  AckChannel() = default;
  AckChannel(const AckChannel&) = delete;
  AckChannel& operator=(const AckChannel&) = delete;

  // The current epoch and the signal that closes when it advances.
  std::pair<uint64_t, core::Signal> current() const;
  // When `epoch` is still current: advances it, closes and replaces
  // `changed`, forgets the waiting and answered ids. Then (always) counts
  // `id` once more as waiting in the current epoch. Returns the current
  // epoch and whether this call advanced it.
  std::pair<uint64_t, bool> restart(uint64_t epoch, int64_t id);
  // True when `epoch` is current and a batch waits on `id`.
  bool held(uint64_t epoch, int64_t id) const;
  // When `epoch` is current: one more batch waits on `id`.
  void hold(uint64_t epoch, int64_t id);
  // When `epoch` is current: one batch fewer waits on `id`; the last one
  // forgets the id (waiting and answered).
  void release(uint64_t epoch, int64_t id);
  // When `epoch` is current and a batch waits on `id`: `id` is known to be
  // indexed.
  void pass(uint64_t epoch, int64_t id);
  // True when `epoch` is current and `id` is known to be indexed.
  bool passed(uint64_t epoch, int64_t id) const;

 private:
  mutable std::mutex mu_;  // guards every field below
  uint64_t epoch_ = 0;
  core::Signal changed_;
  std::unordered_map<int64_t, int64_t> waiting_;
  std::unordered_set<int64_t> answered_;
};

}  // namespace quorvand::pipeline::output::httpout::hec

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
#include <string>
#include <string_view>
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
  // epoch and whether this call advanced it. A non-empty `endpoint` (the
  // collector that gave `id`, see bind) becomes the new epoch's collector.
  std::pair<uint64_t, bool> restart(uint64_t epoch, int64_t id, std::string_view endpoint = {});
  // Collectors number their ids each from 0: one epoch counts the ids of
  // one collector. When `epoch` is current: true when `endpoint` is its
  // collector, or it had none yet and now has `endpoint`. False when the
  // id came from another collector (a fail-over): an epoch change. An empty
  // endpoint (unknown) matches any. `shownAs` is the collector's text for
  // logs; `boundShown` receives the current one's on false.
  bool bind(uint64_t epoch, std::string_view endpoint, std::string_view shownAs, std::string* boundShown);
  // The collector of the current epoch ("" when none is known).
  std::string endpoint() const;
  // True the first time only: an accepted post without an ackId is told
  // once per output.
  bool firstMissingAckID();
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
  std::string endpoint_;
  std::string endpointShown_;
  bool missingTold_ = false;
};

}  // namespace quorvand::pipeline::output::httpout::hec

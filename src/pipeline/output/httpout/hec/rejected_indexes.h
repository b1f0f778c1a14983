// RejectedIndexes: the indexes the HTTP Event Collector rejected lately,
// remembered so that the output repairs their events as they are published
// instead of paying one failed request per batch.
//
// When the collector rejects an event's index (answer code 7) and the output
// drops or redirects such events, the interpretation reports the index with
// reject(); from then on shortCircuit() tells the publishing side to repair
// the index's events at once. After each window (ttl) one event goes out
// unrepaired as the probe; when the collector indexes it (accepted()) the
// index is forgotten, when it rejects it again the window starts over, and a
// probe that gets no answer within its window expires (probing()).
//
//   auto mem = std::make_shared<RejectedIndexes>(300s, 256);       // per output
//   RecordSerial probe = 0;
//   if (mem->shortCircuit(index, payload, probe)) repair(record);  // publish
//   else if (probe != 0) mark(record, probe);                      // the probe
//   auto verdict = mem->reject(index, serialOf(rejectedRecord));   // answer
//
// A probe is recognised by a serial number that the memory gives it and the
// output carries with the record, never by the address of its bytes (a
// freed buffer's address comes back for another record). Every operation accepts a null memory and then
// answers no. Safe for concurrent use: lookups take a read lock, changes the
// write lock, and while nothing is remembered the publishing path costs one
// atomic load and no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"

namespace quorvand::pipeline::output::httpout::hec {

// The serial number of an encoded record; 0 means none.
using RecordSerial = uint64_t;

// A process-wide, never repeating serial for a new record.
RecordSerial NextRecordSerial() noexcept;

class RejectedIndexes {
 public:
  // The window of the outputs' memories and the most indexes they keep.
  static constexpr std::chrono::seconds kTTL{300};
  static constexpr int64_t kLimit = 256;

  // `limit` 0 or less: no limit. The clock is read for every decision
  // (steady time).
  RejectedIndexes(core::Duration ttl, int64_t limit, core::Clock& clock = core::RealClock());

  core::Duration ttl() const noexcept { return ttl_; }
  int64_t limit() const noexcept { return limit_; }

  // What reject() answers.
  struct rejection {
    bool report = false;      // log it at warning level
    bool remembered = false;  // the index is (now) remembered
  };

  // Whether the record of `index` with `payload` is to be repaired instead
  // of sent as it is (never for an empty index or payload). Past an index's
  // window the record becomes the probe: the answer is false and
  // `probeSerial` receives the serial to carry with the record (0
  // otherwise).
  bool shortCircuit(std::string_view index, std::string_view payload, RecordSerial& probeSerial);
  // The locked part of shortCircuit once the window has passed.
  bool probe(std::string_view index, RecordSerial& probeSerial);
  // The collector rejected the record of `index` that carries `serial` (0
  // for a record that is no probe).
  rejection reject(std::string_view index, RecordSerial serial);
  // The collector indexed an event of `index`: forgets it; true when it was
  // remembered.
  bool accepted(std::string_view index);
  // Expires probes whose window has passed; true while a probe is still
  // outstanding.
  bool probing();

  // Number of remembered indexes and of outstanding probes.
  int64_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  int64_t probes() const noexcept { return probes_.load(std::memory_order_acquire); }

 private:
  struct rejectedEntry {
    core::SteadyTime next;
    RecordSerial probe = 0;  // 0: no probe outstanding
  };
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  // Forgets entries whose window ended more than one ttl before `now`.
  // Needs the write lock.
  void prune(core::SteadyTime now);

  const core::Duration ttl_;
  const int64_t limit_;
  core::Clock& clock_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, rejectedEntry, hash, std::equal_to<>> entries_;
  std::atomic<int64_t> size_{0};
  std::atomic<int64_t> probes_{0};
};

// The null-tolerant forms the output and the interpretation call.
bool shortCircuit(RejectedIndexes* mem, std::string_view index, std::string_view payload, RecordSerial& probeSerial);
RejectedIndexes::rejection reject(RejectedIndexes* mem, std::string_view index, RecordSerial serial);
bool accepted(RejectedIndexes* mem, std::string_view index);
bool probing(RejectedIndexes* mem);

}  // namespace quorvand::pipeline::output::httpout::hec

// Engine: the batching delivery engine that the engine-based HTTP outputs
// (Splunk HEC, Elasticsearch) place between their encoders and their
// destination.
//
// Records are sorted by partition key into partitions made on demand and
// retired when idle; each partition cuts batches (by size, count, age or a
// flush) and delivers them through the output's transport, judging every
// answer with the output's hooks. Acknowledgement callbacks run only after
// the destination accepted (or the output dropped for good) a record, in the
// order of each record's source. Memory is bounded by a byte budget shared
// by all partitions; publishers wait rather than records being dropped.
//
//   auto engine = httpout::NewEngine(ctx, conf, transport, hooks);
//   for (...) if (!engine->Publish(ctx, std::move(record))) ...;  // not taken
//   engine->Flush(ctx, false);     // the pipeline flushes
//   engine->Close();               // once, at the end
//
// Delivery is at least once: records whose batches are abandoned at Close
// are never acknowledged, so their sources read them again after a restart.
// All methods are safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log/logger.h"
#include "pipeline/output/httpout/backoff.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/httpout/record.h"

namespace quorvand::pipeline::output::httpout {

// Settings of an engine. Zero (or negative, or empty) fields take the
// defaults below when the engine is made; nothing is validated.
struct EngineConfig {
  // Prefix of the engine's log lines when Log is unset; a blank is appended
  // when it does not end in one.
  std::string Name;
  // The output's name.
  std::string OutputName;
  // Logger of the engine and its deliveries; default the package logger
  // with Name as prefix.
  std::optional<core::log::Logger> Log;
  // Payload bytes at which a batch is cut (0: no size cut).
  int64_t RawBatchSize = 0;
  // Largest compressed body of one request (0: no limit).
  int64_t MaxCompressed = 0;
  // Records with a payload at which a batch is cut (0: no count cut).
  int64_t MaxEvents = 0;
  // Longest time a batch stays open; base of the back-off. Default 5 s.
  core::Duration Frequency{};
  // Longest time a batch stays open during the engine's first Frequency
  // (0, or not below Frequency: Frequency throughout). A daemon restarted
  // every few seconds (a crash loop) then has its first lines acknowledged,
  // and their positions saved, within each run, instead of reading the same
  // backlog again at every start.
  core::Duration StartAge{};
  // Retries from which a failed post is logged as a warning.
  int64_t FailureWarnThreshold = 0;
  // Capacity of each partition's staging queue. Default 1024.
  int64_t QueueSize = 0;
  // Gzip level of bodies; 0 sends them uncompressed.
  int64_t GzipLevel = 0;
  // Ceiling of the back-off. Default 30 s.
  core::Duration BackoffCap{};
  // Oversized single records a partition drops in a row before it parks.
  // Default 10.
  int64_t OversizedBudget = 0;
  // Sweep period and idle time before retirement. Default 30 x Frequency.
  core::Duration IdleSweep{};
  // Bytes of queued records all partitions may hold (0: no budget).
  int64_t MemoryBudget = 0;
  // Partitions with an open batch above which the coldest is flushed.
  int64_t MaxActivePartitions = 0;
  // Live partitions at which publishes for new keys wait.
  int64_t MaxPartitions = 0;
  // Deliveries one partition keeps in flight when Confirm is set. Default 1.
  int64_t ConfirmWindow = 0;
  // How long Close lets deliveries on the wire finish before it cancels
  // them (their batches are then abandoned), so that a peer that never
  // answers holds a close this long at most rather than a request's whole
  // time-out. Default 5 s, on the engine context's clock.
  core::Duration CloseGrace{};
};

// The longest time a batch stays open at the start of the daemon's outputs:
// the file inputs' save interval at their start, so that their first
// positions are saved at that interval from the start.
inline constexpr core::Duration kStartAge = std::chrono::milliseconds(500);

// Fills in the defaults (Frequency before IdleSweep) and the logger.
void applyDefaults(EngineConfig& c);

// How long Flush with its wait flag waits when its context has no deadline.
inline constexpr core::Duration flushSubmitWait = std::chrono::seconds(2);

class Engine {
 public:
  class impl;

  ~Engine();  // closes the engine
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Enters the record into the acknowledgement order, finds or makes its
  // partition, charges the budget and stages it, waiting where needed (the
  // partition cap, the budget, a full staging queue). True: the engine owns
  // the record until its acknowledgement; what its batch keeps (payload,
  // AckID, callback, time, raw size) was moved straight into the
  // partition's queue, while the partition key, the source and the joined
  // sources, read only here, are left in `r` (a batch's records carry them
  // empty). False (closing, ctx ended, the partition closing): the record
  // is moved out of `r`, out of the order again and dropped but for its
  // acknowledgement callback, left in `r` unrun (for the caller to refuse
  // through), and its partition key; the callbacks its withdrawal released
  // have run.
  bool Publish(const core::Context& ctx, Record&& r);

  // Asks every partition to send its open batch now. With wait, waits for
  // room in full staging queues until ctx's deadline (2 s when it has
  // none). Does not wait for deliveries.
  void Flush(const core::Context& ctx, bool wait);

  // Closes once: every wait ends, partitions seal and deliver or abandon
  // what they hold, tasks end; requests still on the wire after CloseGrace
  // are cancelled. What was abandoned is logged in one INFO line and
  // counted ("http_output_abandoned_batches", "http_output_abandoned_events"
  // with the output's label). Later calls return at once. Always Ok.
  core::Result<void> Close();

  // The configuration with its defaults.
  const EngineConfig& Config() const;

  // Internals, for the package's tests.
  impl& internals() { return *impl_; }

 private:
  friend std::unique_ptr<Engine> NewEngine(const core::Context&, EngineConfig, Transport, Hooks);
  explicit Engine(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

// Applies the defaults, starts the sweeper and returns the running engine.
// Never fails; the transport and hooks.Interpret must be given. Deliveries
// run under a child of ctx that Close cancels once its grace has passed.
std::unique_ptr<Engine> NewEngine(const core::Context& ctx, EngineConfig conf, Transport transport, Hooks hooks);

// "output=%q " with the name, then the prefix without a leading output=
// token (quoted or bare) and its blank.
std::string LogPrefix(std::string_view outputName, std::string_view prefix);

}  // namespace quorvand::pipeline::output::httpout

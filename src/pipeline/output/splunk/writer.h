// The older HEC writer: one output thread of a Splunk output that batches,
// compresses, posts, retries and waits for indexer acknowledgement with a
// task of its own, without the delivery engine ("httpEngine" other than
// v2). The builder makes one per thread, the per-index separator one per
// index.
//
//   splunk::WriterConfig c;   // from the prepared settings
//   c.Client = client; c.PostPath = "/services/collector/event"; c.ID = "index=* thread=0 ";
//   auto w = splunk::NewSplunkPipelineOutput(std::move(c));
//   w->Initialize(pipeline::Context(core::Background(), w->Name()));   // starts the worker
//   w->Publish(ctx, std::move(event));   // waits for room in the queue
//   w->Flush(ctx, false);                // asks for a post; never waits for it
//   w->Close();                          // drains the queue, posts the last batch once
//
// Publish queues the event (QueueSize entries). The worker task writes each
// event as one HEC record into a batch that is gzip-compressed while it is
// built (unless the level is 0), and posts it when the compressed size
// reaches SendBytes, when it holds SendEvents records, on a flush, or at the
// first tick more than SendFrequency after the last post. A batch is posted
// until the collector accepts it (and, with indexer acknowledgement,
// confirms it) or the writer closes; its events are acknowledged only then,
// in the order they came. Answers that reject a batch as too large or for
// one of its events are recovered from by splitting or rewriting the batch
// (recovery.cpp). While a batch is posted and retried no other is built: the
// queue fills and publishers wait.
//
// A task that must not wait (a pooled read turn, pipeline::PublishMayPark)
// does not wait for a full queue: its event is parked on the task
// (pipeline::ParkPublish) with a signal that closes once the worker has
// taken the queue down to its resume mark (half the queue) or the writer
// closes, and so is every later event of the task until what it parked is
// handed on; the events reach the queue in the order they were published.
// A parked event not handed on before Close is refused and counted as the
// events refused while closing are.
//
// Publish, Flush and Close are safe from any task. The writer's metrics are
// named by its identity text; its requests carry it as their "owner" label
// and reach its metrics through the HEC output's request router, whichever
// writer or engine thread installed the client's hook.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "core/timer.h"
#include "pipeline/contracts.h"
#include "pipeline/output/httpout/hec/interpret.h"
#include "pipeline/output/httpout/hec/response_body.h"
#include "pipeline/output/httpout/hec/unproven.h"

namespace quorvand::pipeline::output::httpout::hec {
struct Metrics;
class familySet;
}  // namespace quorvand::pipeline::output::httpout::hec

namespace quorvand::pipeline::output::splunk {

using IncorrectIndexBehavior = httpout::hec::IncorrectIndexBehavior;

// What a writer is made of, in the order the builder hands it over.
struct WriterConfig {
  std::shared_ptr<core::httpx::Client> Client;
  // Request paths of posts and of acknowledgement queries, resolved by the
  // client against its endpoint.
  std::string PostPath;
  std::string AckPath;
  bool AckEnabled = false;
  // Longest acknowledgement wait of one batch.
  core::Duration AckTimeout = std::chrono::seconds(30);
  // Ticker period and age limit of a batch.
  core::Duration SendFrequency = std::chrono::seconds(5);
  // Compressed bytes at which a batch is posted.
  int64_t SendBytes = 786432;
  // Records at which a batch is posted; 0: no limit.
  int64_t SendEvents = 0;
  IncorrectIndexBehavior IncorrectIndex = IncorrectIndexBehavior::RedirectToDefault;
  // Flush the compressor after every event, so that the size check is exact.
  bool AccurateEstimate = false;
  // 0 none, 1 to 9, -1 the compressor's default.
  int GzipCompressionLevel = -1;
  // The identity text: label pairs, each followed by a blank.
  std::string ID;
  std::map<std::string, bool> ExcludeFields;
  bool UnderscoreTwins = false;
  bool RequireExplicitIndex = false;
  std::optional<int64_t> MaximumMessageLength;
  std::string OutputName;
  bool IncludeEventID = false;
  // 0 or less: 1024.
  int64_t QueueSize = 1024;
  int TimestampPrecision = 3;
  // How long requests still on the wire at Close may take before they are
  // cancelled (on the writer's clock).
  core::Duration CloseGrace = std::chrono::seconds(5);
  // Accepted answers that prove nothing, shared by the threads of one
  // output; null: the writer's own.
  std::shared_ptr<httpout::hec::UnprovenAnswers> Unproven;
};

// The outcome of one post.
struct splunkResponse {
  int statusCode = 0;  // 0 when no answer came
  httpout::hec::responseBody body;
  // The trimmed answer when it is not valid JSON ("..." when cut).
  std::string rawBody;

  std::string reason() const { return body.Text.value_or(""); }
  int64_t code() const { return body.Code.value_or(-1); }
};

// ", events=%d, compressed=%d" [", uncompressed=%d" when uncompressed >= 0]
// [", body=%q" of the raw body cut to 200 bytes, when there is one].
std::string batchDiagnostics(const splunkResponse& r, int64_t events, int64_t compressed, int64_t uncompressed);
// `text` without its invalid UTF-8 sequences when it has at most n bytes;
// else its first n bytes so cleaned (a character split by the cut goes too)
// followed by "...".
std::string truncate(std::string_view text, size_t n);

class worker;

class writer final : public pipeline::Output, public pipeline::Closer, public std::enable_shared_from_this<writer> {
 public:
  ~writer() override;
  std::string Name() const override { return conf_.OutputName; }
  // Starts the worker task on the first call. Always Ok.
  core::Result<void> Initialize(const pipeline::Context& ctx) override;
  // Queues the event, waiting for room (parking it instead on a task that
  // must not wait). An event without index while RequireExplicitIndex is on
  // is acknowledged unsent; one refused because the writer closes (or ctx
  // ends first) is withdrawn, not acknowledged.
  void Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) override;
  // Asks the worker to post what it holds. Without `wait`, or on a task
  // that must not wait (pipeline::PublishMayPark), only when the queue has
  // room right now; with it, waiting for room at most the flush budget.
  void Flush(const pipeline::Context& ctx, bool wait) override;
  // Stops waits, lets the worker add what is queued and post it once, and
  // waits for the worker. Requests still on the wire get CloseGrace, then
  // are cancelled; a post that fails while closing gives back what the
  // worker holds and everything still queued, unacknowledged. Always Ok.
  core::Result<void> Close() override;

  const std::string& identity() const { return conf_.ID; }
  const WriterConfig& config() const { return conf_; }
  // The log prefix becomes `identity` + " "; metric names keep the
  // identity given at construction. Call before Initialize.
  void setLogIdentity(std::string_view identity);
  // 1 while the current batch holds an event not yet delivered.
  int32_t hasData() const { return hasData_.load(std::memory_order_acquire); }
  // For tests that drive the clock: posts sent, and ticks the worker has
  // taken (including those a retry waited for).
  uint64_t posts() const { return posts_.load(std::memory_order_acquire); }
  uint64_t ticks() const { return ticks_.load(std::memory_order_acquire); }
  // Retry waits begun (a test advances the clock once the worker waits).
  uint64_t tickWaits() const { return tickWaits_.load(std::memory_order_acquire); }

 private:
  friend class worker;
  friend std::shared_ptr<writer> NewSplunkPipelineOutput(WriterConfig, core::Clock&);

  // A queue entry: an event, a flush request, or a wake-up for a tick.
  struct entry {
    enum class kind { event, flush, wake };
    kind k = kind::event;
    std::unique_ptr<pipeline::Event> ev;
  };

  // An event parked on a task that must not wait.
  class parked;

  writer(WriterConfig conf, core::Clock& clock);
  void run();
  // Sends `e` until it is queued, ctx ends or the writer's context ends.
  bool send(const core::Context& ctx, entry& e);
  void giveBack(std::unique_ptr<pipeline::Event> ev);
  // Queues an event as Publish does once it is ready to go, waiting for
  // room; refused when the writer closes or ctx ends first.
  void queueWaiting(const core::Context& ctx, std::unique_ptr<pipeline::Event> ev);
  // A parked event, once its task tries again: queued when there is room
  // now (true), refused once closing (true), else false with `room` set to
  // a signal that closes when there may be.
  bool tryQueue(std::unique_ptr<pipeline::Event>& ev, core::Signal& room);
  // Waits for the next tick; false when the writer's context ended first.
  bool waitTick();

  WriterConfig conf_;
  core::Clock& clock_;
  core::log::Logger log_;
  std::shared_ptr<httpout::hec::familySet> families_;
  httpout::hec::Metrics* metrics_ = nullptr;

  core::Channel<entry> chStream_;
  std::shared_mutex closeMu_;  // guards closing_ and the closing of chStream_
  bool closing_ = false;
  core::Context ctx_;  // cancelled first by Close
  // The requests' context: cancelled once Close's grace has passed, so
  // that a peer that never answers does not hold the close for the
  // client's time-out per request.
  core::Context postCtx_;
  core::Signal workerDone_;  // closed when the worker task ends

  std::mutex initMu_;  // guards starting relay_ and task_
  std::unique_ptr<core::Ticker> ticker_;
  // When the ticker started: the first batch's age counts from here.
  core::SteadyTime started_{};
  core::Context relayCtx_;
  std::jthread relay_;  // turns ticks into tickSeq_ and a wake-up entry
  std::jthread task_;
  std::mutex tickMu_;  // guards tickSeq_
  std::condition_variable tickCv_;
  uint64_t tickSeq_ = 0;
  std::atomic<bool> tickPending_{false};
  std::atomic<bool> wakeQueued_{false};

  std::atomic<int32_t> hasData_{0};
  std::atomic<uint64_t> posts_{0};
  std::atomic<uint64_t> ticks_{0};
  std::atomic<uint64_t> tickWaits_{0};
  std::atomic<bool> closed_{false};
};

// A writer; nothing runs until Initialize. `clock` drives its ticker, its
// acknowledgement back-off and its times (it must outlive the writer).
std::shared_ptr<writer> NewSplunkPipelineOutput(WriterConfig config, core::Clock& clock = core::RealClock());

// The client's request hook that routes requests to the HEC outputs'
// metrics by their "owner" label; installing it again changes nothing.
void installRequestHook(core::httpx::Client& client);

}  // namespace quorvand::pipeline::output::splunk

// The older Elasticsearch writer: delivers the events it is given to one
// data stream through the bulk API with a task of its own, without the
// delivery engine ("httpEngine" other than v2). The data-stream separator
// makes one per data stream and output thread.
//
//   auto w = elasticsearch::NewElasticSearchPipelineOutput(client, "thread=0 datastream=logs-a ",
//                                                           "elasticsearch", conf);
//   w->Initialize(pipeline::BackgroundCtx("elasticsearch"));   // starts the publisher task
//   w->Publish(ctx, std::move(event));   // waits for room in the queue
//   w->Flush(ctx, false);                // asks for a post; never waits
//   w->Close();                          // drains the queue, posts the last batch
//
// Publish queues the event (QueueSize entries, 1024 when 0 or less). The
// publisher task writes each event as a bulk record into one batch,
// gzip-compressed unless the level is 0, and posts it to "/<stream>/_bulk"
// when it reaches SendBytes (compressed bytes produced so far), SendEvents,
// a flush, or when it is older than SendFrequency at a tick. A failed post
// is retried at every tick until accepted or closing. Items refused for now
// (429, 5xx) are posted again, alone, at the following ticks; items refused
// for good are re-routed to the failed-events data stream as failed-event
// records (or dropped without one). The events of a batch are acknowledged
// once every item is settled; a batch abandoned while closing is never
// acknowledged but given back, with every event queued behind it, so its
// events are read again after a restart.
//
// A task that must not wait (a pooled read turn, pipeline::PublishMayPark)
// does not wait for a full queue: its event is parked on the task
// (pipeline::ParkPublish) with a signal that closes once the task hands
// room back or the writer closes, and so is every later event of the task
// until what it parked is handed on; the events reach the queue in the
// order they were published. A parked event not handed on before Close is
// refused, as the events refused while closing are.
//
// Publish, Flush and Close are safe from any task; the writer's metrics are
// named by its identity text, and its requests are routed to them by their
// "owner" label whatever writer installed the client's hook.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/context.h"
#include "core/timer.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "pipeline/contracts.h"
#include "pipeline/output/httpout/esbulk/metrics.h"

namespace quorvand::pipeline::output::elasticsearch {

struct OutputConfig {
  core::Duration SendFrequency{};
  // Compressed bytes at which a batch is posted.
  int64_t SendBytes = 0;
  // Records at which a batch is posted; 0: no limit.
  int64_t SendEvents = 0;
  // 0 none, 1 to 9, -1 the compressor's default.
  int GZipCompressionLevel = -1;
  std::string DataStream;
  // Empty: rejected events are dropped.
  std::string DataStreamForFailedEvents;
  // 0 or less: 1024.
  int64_t QueueSize = 0;
  // How long requests still on the wire at Close may take before they are
  // cancelled (on the writer's clock).
  core::Duration CloseGrace = std::chrono::seconds(5);
};

class publisher;

class elasticsearch final : public pipeline::Output,
                            public pipeline::Closer,
                            public std::enable_shared_from_this<elasticsearch> {
 public:
  ~elasticsearch() override;
  std::string Name() const override { return outputName_; }
  // Starts the publisher task on the first call. Always Ok.
  core::Result<void> Initialize(const pipeline::Context& ctx) override;
  // Queues the event, waiting for room (parking it instead on a task that
  // must not wait); refused (Event::Refuse) when the writer closes or ctx
  // ends first.
  void Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) override;
  // Queues a flush request when there is room right now.
  void Flush(const pipeline::Context& ctx, bool wait) override;
  // Lets the task post what is queued, once, and waits for it. Requests
  // still on the wire get CloseGrace, then are cancelled; once a post
  // failed while closing, what the task holds and everything still queued
  // is given back unacknowledged (Refuse), and nothing is posted again.
  // Always Ok.
  core::Result<void> Close() override;

  // The log prefix becomes `identity` + " "; metric names keep the
  // identity given at construction. Call before Initialize.
  void setLogIdentity(std::string_view identity);
  // 1 while the current batch holds events not yet posted.
  int32_t hasData() const { return hasData_.load(std::memory_order_acquire); }
  // Ticks the publisher task has handled (for tests that drive the clock).
  uint64_t handledTicks() const { return handledTicks_.load(std::memory_order_acquire); }

 private:
  friend class publisher;
  friend std::shared_ptr<elasticsearch> NewElasticSearchPipelineOutput(std::shared_ptr<core::httpx::Client>,
                                                                      const std::string&, const std::string&,
                                                                      OutputConfig, core::Clock&);
  // An event parked on a task that must not wait.
  class parked;

  explicit elasticsearch(core::log::Logger log) : log_(std::move(log)) {}
  void run();
  // Queues an event, waiting for room; refused when the writer closes or
  // ctx ends first.
  void queueWaiting(const core::Context& ctx, std::unique_ptr<pipeline::Event> ev);
  // Queues an event when there is room now, or refuses it once closing
  // (true); else false, the event kept, with `room` set to a signal that
  // closes when room is handed back or the writer closes.
  bool tryQueue(std::unique_ptr<pipeline::Event>& ev, std::optional<core::Signal>& room);

  std::string outputName_;
  std::string identity_;
  core::log::Logger log_;
  std::shared_ptr<core::httpx::Client> client_;
  OutputConfig config_;
  core::Clock* clock_ = nullptr;
  std::shared_ptr<httpout::esbulk::Metrics> metrics_;

  std::shared_mutex closeMu_;  // guards closing_ and the queue's closing
  bool closing_ = false;

  // Lets publishers use the room of the entries the task handled so far.
  void releaseHandled();

  // guards queue_, held_, the waiter counts, queueClosed_, closingSignal_,
  // ticks_, room_
  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<std::unique_ptr<pipeline::Event>> queue_;  // null: a flush request
  // Entries the task took out of the queue at once and has not released:
  // they still count against the capacity.
  size_t held_ = 0;
  int publishersWaiting_ = 0;
  bool taskWaiting_ = false;
  size_t capacity_ = 1024;
  bool queueClosed_ = false;
  bool closingSignal_ = false;
  uint64_t ticks_ = 0;
  // Entries handled since the last release (the task's own).
  size_t handled_ = 0;
  // The signal of the tasks that found the queue full without waiting:
  // closed and dropped when room is handed back or the writer closes; made
  // only when one was turned away.
  std::optional<core::Signal> room_;

  std::mutex initMu_;  // guards starting relay_ and task_
  std::unique_ptr<core::Ticker> ticker_;
  // When the ticker started: the first batch's age counts from here.
  core::SteadyTime started_{};
  core::Context relayCtx_;
  std::jthread relay_;  // relays the ticker's ticks into qcv_
  std::jthread task_;
  // The requests' context: cancelled once Close's grace has passed, so
  // that a peer that never answers does not hold the close for the
  // client's time-out per request.
  core::Context postCtx_ = core::WithCancel(core::Background());
  core::Signal taskDone_;  // closed when the publisher task ends
  std::atomic<uint64_t> handledTicks_{0};
  std::atomic<int32_t> hasData_{0};
  std::atomic<bool> closed_{false};
};

// A writer for config.DataStream; nothing runs until Initialize. `clock`
// drives its ticker and times (it must outlive the writer).
std::shared_ptr<elasticsearch> NewElasticSearchPipelineOutput(std::shared_ptr<core::httpx::Client> client,
                                                              const std::string& identity,
                                                              const std::string& outputName, OutputConfig config,
                                                              core::Clock& clock = core::RealClock());

// The client's request hook that routes the requests of older writers to
// their metrics by the "owner" label; installing it again changes nothing.
void installWriterRequestHook(core::httpx::Client& client);

}  // namespace quorvand::pipeline::output::elasticsearch

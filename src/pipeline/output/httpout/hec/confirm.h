// Indexer acknowledgement of the HEC engine output: the confirm hook that
// makes a delivery wait until the collector reports its batch's "ackId" as
// indexed.
//
//   hec::ConfirmConfig cc{.Client = client, .Log = log, .Owner = id,
//                         .AckPath = "/services/collector/ack", .AckTimeout = 30s,
//                         .WaitTimerFor = ..., .Channel = sharedChannel};
//   hooks.Confirm = hec::NewConfirm(std::move(cc));
//
// An accepted post answered with an "ackId" makes its delivery wait. The
// waits of one partition are served by one poller task that asks the
// collector for all their ids in one request ('{"acks":[3,4,7]}') per round,
// rounds at least 250 ms apart (doubling with failed polls up to 5 s) and
// each batch asking again after its own back-off (100 ms doubling to 5 s).
// A wait ends with 0 (indexed: the engine interprets the answer and
// acknowledges the batch), 1 (post the batch again: its id was forgotten
// by a collector that started over, it waited longer than AckTimeout, or it
// is the probe after an outage) or 2 (abandoned: the engine closes or its
// context ended; the batch stays unacknowledged and is read again on the
// next run).
//
// The pollers wait on their context's clock, so a FakeClock drives them.
// They are owned by the hook's registry and joined when the last copy of
// the hook (and of every wait it gave out) is gone. Lock order: the
// registry's mutex before the channel's; no lock is held while a poll is on
// the network, while logging or while sending outcomes. Everything here is
// safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/signal.h"
#include "pipeline/output/httpout/batch.h"
#include "pipeline/output/httpout/delivery.h"
#include "pipeline/output/httpout/hec/ack_channel.h"

namespace quorvand::pipeline::output::httpout::hec {

// The most answer bytes an acknowledgement poll reads.
inline constexpr int64_t kMaxAckAnswerBytes = 65536;

struct ConfirmConfig {
  std::shared_ptr<core::httpx::Client> Client;
  // The thread's logger; the package logger when absent.
  std::optional<core::log::Logger> Log;
  // The thread's ID: the "owner" label of every poll.
  std::string Owner;
  std::string AckPath;
  // How long a batch may wait before it is posted again.
  core::Duration AckTimeout{};
  // The timer of one batch's whole wait, by partition key (may be absent,
  // or give null).
  std::function<core::metrics::Timer*(std::string_view partition)> WaitTimerFor;
  // The counter of accepted posts answered without an "ackId", by
  // partition key (may be absent, or give null).
  std::function<core::metrics::Counter*(std::string_view partition)> MissingAckIDFor;
  // Shared by the threads of one output; a private one when absent.
  std::shared_ptr<AckChannel> Channel;
  // Base interval between polls (250 ms when not above 0) and the failed
  // polling after which a recovered poller probes with a re-post (10 s).
  core::Duration pollSpacing{};
  core::Duration outage{};

  // One acknowledgement request for `ids` (ascending, no duplicates):
  // the "acks" object of the answer, identifier text to indexed flag.
  // Errors: the client's, "ack response exceeded 65536 bytes", and JSON
  // decoding errors. With `endpoint` (the collector that gave the ids) the
  // request goes to its acknowledgement URL, whatever endpoint the client
  // has moved on to: a collector answers for its own ids only, and another
  // one's "true" for the same number would confirm a batch it never took.
  core::Result<std::map<std::string, bool, std::less<>>> poll(
      const core::Context& ctx, const std::vector<int64_t>& ids, const std::string& partition,
      const std::optional<core::httpx::URL>& endpoint = std::nullopt) const;
};

// The acknowledgement request body: {"acks":[...]} of `ids` as given.
std::string ackRequestBody(const std::vector<int64_t>& ids);

// What tells collectors apart: "<scheme>://<host>" of an endpoint ("" for
// none).
std::string endpointKey(const std::optional<core::httpx::URL>& endpoint);

using ConfirmHook = std::function<httpout::ConfirmWait(const httpout::Response&, const httpout::Batch&)>;

// Fills the defaults, makes the registry and returns the confirm hook.
ConfirmHook NewConfirm(ConfirmConfig conf);

// ---- internals, for the package's tests ----

class ackPolls;

// One waiting batch.
struct ackWaiter {
  int64_t id = 0;
  uint64_t epoch = 0;
  // The collector whose answer gave the id (none: unknown, the client's
  // current endpoint is asked), and its key (endpointKey).
  std::optional<core::httpx::URL> endpoint;
  std::string endpointKey;
  core::SteadyTime started{};
  // Guarded by the registry's mutex.
  core::SteadyTime due{};
  core::Duration backoff{};
  bool polled = false;

  // The outcome, written at most once, never blocking its writer.
  void send(httpout::Confirmation c);
  std::mutex resultMu;  // guards result
  std::optional<httpout::Confirmation> result;
  core::Signal ready;
};

// The poller task of one partition key with waiting batches.
class ackPoller {
 public:
  ackPoller(ackPolls* polls, std::string partition, core::Context ctx, core::Signal closing);
  ~ackPoller();
  // Wakes the poller (a batch started waiting); never blocks.
  void poke();

 private:
  friend class ackPolls;
  struct resolution {
    std::shared_ptr<ackWaiter> w;
    httpout::Confirmation confirmation = httpout::Confirmed;
    bool timedOut = false;
    bool probe = false;
  };
  void run();
  // Until t, the context's end, closing, `changed` or a poke.
  void sleepUntil(core::SteadyTime t, const core::Signal& changed);
  void repostStale(uint64_t epoch, bool closing);
  void logStale(size_t n, bool closing) const;
  core::Result<void> round(const std::vector<std::shared_ptr<ackWaiter>>& ws,
                           std::optional<core::SteadyTime> outageStart);
  void shutdown();
  // Removes w from waiters_ (registry's mutex held); false when absent.
  bool removeLocked(const std::shared_ptr<ackWaiter>& w);

  ackPolls* polls_;
  std::string partition_;
  core::Context ctx_;
  core::Signal closing_;
  core::Registration stopReg_;

  std::mutex joinedMu_;  // guards joined_
  core::Signal joined_;

  // Guarded by the registry's mutex.
  std::vector<std::shared_ptr<ackWaiter>> waiters_;
  int64_t lastID_ = 0;
  uint64_t lastEpoch_ = 0;
  core::SteadyTime lastIssued_{};

  // The time the poller sleeps until, while it sleeps (0: awake).
  std::atomic<int64_t> sleepingUntil_{0};
  std::atomic<bool> finished_{false};
  std::jthread task_;
};

// The waiting batches of one engine output thread, by partition key.
class ackPolls {
 public:
  explicit ackPolls(ConfirmConfig conf);
  // Ends every poller (their waiters get 2) and joins them.
  ~ackPolls();
  ackPolls(const ackPolls&) = delete;
  ackPolls& operator=(const ackPolls&) = delete;

  // Records `id` given to a post of `partition` by `endpoint`; the epoch
  // it belongs to. An id from another collector than the epoch's starts a
  // new epoch, as an id that goes backwards does.
  uint64_t issued(const std::string& partition, int64_t id,
                  const std::optional<core::httpx::URL>& endpoint = std::nullopt);
  // Blocks until the batch waiting on `id` has its outcome.
  httpout::Confirmation wait(const core::Context& ctx, const core::Signal& closing, int64_t id, uint64_t epoch,
                             const std::string& partition,
                             const std::optional<core::httpx::URL>& endpoint = std::nullopt);

  const ConfirmConfig& conf() const { return conf_; }
  const core::log::Logger& log() const { return log_; }
  // Pollers running now.
  size_t pollers() const;
  // When the partition's poller sleeps: until when; none while it works.
  std::optional<core::SteadyTime> sleepingUntil(const std::string& partition) const;

 private:
  friend class ackPoller;
  ConfirmConfig conf_;
  core::log::Logger log_;
  core::Context stop_;

  mutable std::mutex mu_;  // guards partitions_, all_ and the pollers' guarded fields
  std::map<std::string, std::shared_ptr<ackPoller>, std::less<>> partitions_;
  // Every poller not yet joined.
  std::vector<std::shared_ptr<ackPoller>> all_;
};

// NewConfirm with the registry handed out as well (for tests).
ConfirmHook newConfirmWith(ConfirmConfig conf, std::shared_ptr<ackPolls>* polls);

}  // namespace quorvand::pipeline::output::httpout::hec

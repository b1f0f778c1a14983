// Bootstrap requests of an Elasticsearch output: for every "put.<path>" key
// the file's content is PUT to that path of the cluster (index and
// component templates, lifecycle policies) before events are sent.
//
// The default section makes them before it builds its threads (bootstrap
// in synchronous mode: a permanent refusal fails the build). A named section
// starts a gate instead (startBootstrapGate): one task makes the requests,
// retrying every failure, while each thread, wrapped in a heldOutput, holds
// its publishing pipelines until the requests succeeded:
//
//   auto gate = elasticsearch::startBootstrapGate(ctx, log, client, requests, backoff);
//   auto held = std::make_shared<elasticsearch::heldOutput>(thread, gate);
//
// A gate is shared by all threads of an output and safe to use from any
// number of tasks; the first thread closed stops it for all.
//
// A task that must not wait (pipeline::PublishMayPark, a pooled read loop)
// holds no thread at the gate: heldOutput parks its events on the task
// until the gate settles (pipeline::ParkPublish), and every later event of
// the task behind them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/httpx/client.h"
#include "core/log/logger.h"
#include "core/signal.h"
#include "pipeline/contracts.h"
#include "pipeline/output/httpout/backoff.h"

namespace quorvand::pipeline::output::elasticsearch {

struct bootstrapRequest {
  std::string urlPath;  // environment references expanded
  std::string body;     // the file's content, expanded the same way
};

// Bytes of a refused answer's body that are read: an answer of any size
// from the peer must not exhaust memory.
inline constexpr int64_t kBootstrapBodyBound = 65536;

// A non-2xx answer to a bootstrap request; carried as the detail of the
// error bootstrapOnce returns (core::As<bootstrapRefusedError>).
struct bootstrapRefusedError {
  int code = 0;
  std::string body;  // at most kBootstrapBodyBound bytes; empty when unread

  // "code %d" followed by " body=%q" of the body's first 200 bytes when
  // there is a body.
  std::string Error() const;
  // 429 and 5xx may succeed later.
  bool transient() const { return code == 429 || code >= 500; }
};

// One PUT of `body` to `urlPath`: success for a 2xx answer; the client's
// error for a transport failure; an error with a bootstrapRefusedError
// detail for any other status.
core::Result<void> bootstrapOnce(const core::Context& ctx, core::httpx::ClientBase& client, const std::string& urlPath,
                                 const std::string& body);

// Makes `req` until it succeeds, the context ends ("stopped updating %s:
// ..."), or, not in background mode, the cluster refuses it for good
// ("failed to update %s, request failed"). Every other failure is retried
// after the back-off's delay, with a WARN line.
core::Result<void> bootstrap(const core::Context& ctx, bool background, const core::log::Logger& log,
                             core::httpx::ClientBase& client, const bootstrapRequest& req,
                             const httpout::Backoff& backoff);

class bootstrapGate {
 public:
  ~bootstrapGate();
  bootstrapGate(const bootstrapGate&) = delete;
  bootstrapGate& operator=(const bootstrapGate&) = delete;

  // True when events may pass: at once when the gate is open, else after
  // waiting for the first of the gate opening (true), its task ending
  // without opening, `ctx` ending, or the gate being stopped (false).
  bool wait(const core::Context& ctx) const;
  // Stops the gate once and returns when its task has ended; later calls
  // return at once. An open gate stays open.
  void stop();
  bool open() const { return ready_.Closed(); }

  enum class state { waiting, open, shut };
  // Where the gate stands, without waiting: waiting while the requests are
  // made; open once they succeeded; shut when its task ended without
  // opening (failed or stopped) or it is being stopped.
  state now() const;
  // Closes once the gate settled: opened, failed or stopped.
  core::Signal settled() const { return done_; }

 private:
  friend std::shared_ptr<bootstrapGate> startBootstrapGate(const core::Context&, const core::log::Logger&,
                                                           std::shared_ptr<core::httpx::ClientBase>,
                                                           std::vector<bootstrapRequest>, httpout::Backoff);
  explicit bootstrapGate(core::Context ctx) : ctx_(std::move(ctx)) {}

  core::Context ctx_;  // the task's; cancelled by stop
  core::Signal ready_;
  core::Signal closing_;
  core::Signal done_;
  std::once_flag stopOnce_;
  std::jthread task_;
};

// Starts the gate's task, which makes `requests` one after the other in
// background mode with the client and back-off, then opens the gate. The
// task also ends with `ctx`.
std::shared_ptr<bootstrapGate> startBootstrapGate(const core::Context& ctx, const core::log::Logger& log,
                                                  std::shared_ptr<core::httpx::ClientBase> client,
                                                  std::vector<bootstrapRequest> requests, httpout::Backoff backoff);

// An output thread whose publishing waits for the gate; a refused event is
// given back (Event::Refuse) and stays unacknowledged. Flush, Initialize
// and Name never wait. On a task that must not wait, an event is parked
// instead while the gate has not settled or the task has parked before;
// once handed on it is published into the wrapped thread, which may park
// it in turn. A parked event never handed on is refused.
class heldOutput : public pipeline::Output, public pipeline::Closer {
 public:
  heldOutput(std::shared_ptr<pipeline::Output> output, std::shared_ptr<bootstrapGate> gate)
      : output_(std::move(output)), gate_(std::move(gate)) {}

  void Flush(const pipeline::Context& ctx, bool wait) override { output_->Flush(ctx, wait); }
  core::Result<void> Initialize(const pipeline::Context& ctx) override { return output_->Initialize(ctx); }
  std::string Name() const override { return output_->Name(); }
  void Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) override;
  // Stops the gate, then closes the wrapped thread when it can be closed.
  core::Result<void> Close() override;

  const std::shared_ptr<pipeline::Output>& Wrapped() const { return output_; }

 private:
  std::shared_ptr<pipeline::Output> output_;
  std::shared_ptr<bootstrapGate> gate_;
};

}  // namespace quorvand::pipeline::output::elasticsearch

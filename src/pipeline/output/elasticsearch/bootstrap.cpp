#include "pipeline/output/elasticsearch/bootstrap.h"

#include <fmt/format.h>

#include <utility>

#include "core/text/text.h"
#include "core/thread_start.h"
#include "pipeline/publish_group.h"
#include "pipeline/output/httpout/delivery.h"

namespace quorvand::pipeline::output::elasticsearch {

namespace {

const core::log::Logger& packageLogger() {
  static const core::log::Logger& l = core::log::ForName("quorvand/pipeline/output/elasticsearch");
  return l;
}

std::string roundedMillis(core::Duration d) {
  return core::text::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

core::Error stopped(const std::string& path, const core::Context& ctx) {
  core::Error cause = ctx.Err().value_or(core::ErrCanceled);
  return core::Error::Wrap(fmt::format("stopped updating {}: {}", path, cause.Message()), cause);
}

}  // namespace

std::string bootstrapRefusedError::Error() const {
  httpout::Response r;
  r.Body = body;
  return fmt::format("code {}{}", code, httpout::BodySnippet(r));
}

core::Result<void> bootstrapOnce(const core::Context& ctx, core::httpx::ClientBase& client, const std::string& urlPath,
                                 const std::string& body) {
  core::httpx::ClientRequest req;
  req.Context = ctx;
  req.Method = "PUT";
  core::httpx::URL u;
  if (auto r = u.SetPath(urlPath); !r) return core::Fail(r.error());
  req.URL = std::move(u);
  req.Body = std::make_shared<core::httpx::BytesReader>(body);
  req.Retry = 0;
  req.SkipCheckStatus = true;
  auto resp = client.Do(std::move(req));
  if (!resp) return core::Fail(resp.error());
  core::Result<void> out = core::Ok();
  if (!(*resp)->StatusOk()) {
    bootstrapRefusedError refused;
    refused.code = (*resp)->Raw().StatusCode;
    if (auto read = (*resp)->BodyBytesUpTo(kBootstrapBodyBound); read) {
      // Logged and carried in the error: no secret of the request in it.
      httpout::Response shown;
      shown.Body = std::move(read->first);
      shown.RequestSecrets = core::httpx::RequestSecretsOf(**resp);
      refused.body = httpout::LoggableBody(shown);
    }
    std::string text = refused.Error();
    out = core::Fail(core::Error::WithDetail(std::move(text), std::move(refused)));
  }
  if (auto closed = (*resp)->Close(); !closed) {
    packageLogger().Debug().Printf("failed to close response body. {}", closed.error().Message());
  }
  return out;
}

core::Result<void> bootstrap(const core::Context& ctx, bool background, const core::log::Logger& log,
                             core::httpx::ClientBase& client, const bootstrapRequest& req,
                             const httpout::Backoff& backoff) {
  for (int64_t attempt = 0;; ++attempt) {
    auto r = bootstrapOnce(ctx, client, req.urlPath, req.body);
    if (r) {
      if (attempt > 0) {
        log.Info().Printf("updated {} after {} attempts", req.urlPath, attempt + 1);
      } else {
        log.Info().Printf("updated {}", req.urlPath);
      }
      return core::Ok();
    }
    if (ctx.Done()) return core::Fail(stopped(req.urlPath, ctx));
    const auto* refused = core::As<bootstrapRefusedError>(r.error());
    if (refused != nullptr && !refused->transient() && !background) {
      log.Warn().Printf("failed to update {}. code {}", req.urlPath, refused->code);
      if (!refused->body.empty()) log.Warn().Printf("response: {}", refused->body);
      return core::Fail(fmt::format("failed to update {}, request failed", req.urlPath));
    }
    const core::Duration delay = backoff.Delay(attempt);
    if (background) {
      log.Warn().Printf(
          "failed to update {}, retrying in {}; the events routed to this output wait until it succeeds. {}",
          req.urlPath, roundedMillis(delay), r.error().Message());
    } else {
      log.Warn().Printf("failed to update {}, retrying in {}. {}", req.urlPath, roundedMillis(delay),
                        r.error().Message());
    }
    if (!httpout::Sleep(ctx, nullptr, delay)) return core::Fail(stopped(req.urlPath, ctx));
  }
}

std::shared_ptr<bootstrapGate> startBootstrapGate(const core::Context& ctx, const core::log::Logger& log,
                                                  std::shared_ptr<core::httpx::ClientBase> client,
                                                  std::vector<bootstrapRequest> requests, httpout::Backoff backoff) {
  std::shared_ptr<bootstrapGate> gate(new bootstrapGate(core::WithCancel(ctx)));
  // The task holds what it reads by value and the gate's signals by handle;
  // the gate joins it before its members go.
  auto task = core::StartThread("the bootstrap requests", [taskCtx = gate->ctx_, ready = gate->ready_, done = gate->done_, log,
                              client = std::move(client), requests = std::move(requests),
                              backoff = std::move(backoff)]() mutable {
    for (const bootstrapRequest& req : requests) {
      if (auto r = bootstrap(taskCtx, true, log, *client, req, backoff); !r) {
        log.Info().Printf(
            "stopped before the bootstrap requests succeeded, the events routed to this output stay unacked. {}",
            r.error().Message());
        done.Close();
        return;
      }
    }
    log.Info().Printf("the bootstrap requests succeeded, sending the events routed to this output");
    ready.Close();
    done.Close();
  });
  if (!task) {
    // Shut, as when the requests fail: nothing would make them.
    log.Info().Printf(
        "stopped before the bootstrap requests succeeded, the events routed to this output stay unacked. {}",
        task.error().Message());
    gate->done_.Close();
    return gate;
  }
  gate->task_ = std::move(*task);
  return gate;
}

bootstrapGate::~bootstrapGate() { stop(); }

bool bootstrapGate::wait(const core::Context& ctx) const {
  if (ready_.Closed()) return true;
  const int first = core::WaitAny({ready_, done_, closing_}, ctx);
  if (first == 0) return true;
  if (first == 1) return ready_.Closed();
  return false;
}

bootstrapGate::state bootstrapGate::now() const {
  if (ready_.Closed()) return state::open;
  // The task opens the gate before it closes done_: once done_ is seen
  // closed, ready_ tells the outcome.
  if (done_.Closed()) return ready_.Closed() ? state::open : state::shut;
  if (closing_.Closed()) return state::shut;
  return state::waiting;
}

void bootstrapGate::stop() {
  std::call_once(stopOnce_, [this] {
    closing_.Close();
    ctx_.Cancel();
    if (task_.joinable()) task_.join();
  });
  done_.Wait();
}

namespace {

// An event kept on a task that must not wait at the gate (see
// pipeline::ParkPublish). Once the gate opened it is published into the
// wrapped thread on a task that still must not wait; what that thread
// parks in turn is kept here and handed on in order. It keeps the gate and
// the thread alive; one never handed on is refused, so that its input
// reads it again.
class heldEvent final : public pipeline::ParkedPublish {
 public:
  heldEvent(std::shared_ptr<pipeline::Output> out, std::shared_ptr<bootstrapGate> gate, pipeline::Context ctx,
            std::unique_ptr<pipeline::Event> ev)
      : out_(std::move(out)), gate_(std::move(gate)), ctx_(std::move(ctx)), ev_(std::move(ev)) {}
  // What the wrapped thread parked refuses its own records as it goes.
  ~heldEvent() override {
    if (ev_) ev_->Refuse();
  }

  bool TryHandOn(core::Signal& wake) override {
    if (ev_) {
      switch (gate_->now()) {
        case bootstrapGate::state::waiting:
          wake = gate_->settled();
          return false;
        case bootstrapGate::state::shut:
          std::exchange(ev_, nullptr)->Refuse();
          return true;
        case bootstrapGate::state::open:
          publishNoWait();
          break;
      }
    }
    while (!inner_.empty()) {
      pipeline::Parked& first = inner_.front();
      if (!first.records->TryHandOn(first.wake)) {
        wake = first.wake;
        return false;
      }
      inner_.erase(inner_.begin());
    }
    return true;
  }

  void HandOn() override {
    if (ev_) {
      if (gate_->wait(ctx_)) {
        out_->Publish(ctx_, std::move(ev_));
      } else {
        std::exchange(ev_, nullptr)->Refuse();
      }
    }
    for (pipeline::Parked& p : inner_) p.records->HandOn();
    inner_.clear();
  }

 private:
  // Whatever the task parked before is set aside, so that what the wrapped
  // thread parks now is told apart from it (and not parked behind it), and
  // is given back to the task afterwards.
  void publishNoWait() {
    std::vector<pipeline::Parked> before = pipeline::TakeParked();
    {
      pipeline::NoWaitScope noWait;
      out_->Publish(ctx_, std::move(ev_));
    }
    inner_ = pipeline::TakeParked();
    for (pipeline::Parked& p : before) pipeline::ParkPublish(std::move(p.records), std::move(p.wake));
  }

  std::shared_ptr<pipeline::Output> out_;
  std::shared_ptr<bootstrapGate> gate_;
  pipeline::Context ctx_;
  std::unique_ptr<pipeline::Event> ev_;
  std::vector<pipeline::Parked> inner_;  // what the wrapped thread parked, oldest first
};

}  // namespace

void heldOutput::Publish(const pipeline::Context& ctx, std::unique_ptr<pipeline::Event> event) {
  if (pipeline::PublishMayPark()) [[unlikely]] {
    // A task that must not wait keeps the event instead while the gate has
    // not settled, and behind what it kept before, so that none overtakes
    // another.
    const bootstrapGate::state st = gate_->now();
    if (st == bootstrapGate::state::waiting || pipeline::HasParked()) {
      pipeline::ParkPublish(std::make_shared<heldEvent>(output_, gate_, ctx, std::move(event)),
                            st == bootstrapGate::state::waiting ? gate_->settled() : core::ClosedSignal());
      return;
    }
  }
  if (!gate_->wait(ctx)) {
    event->Refuse();
    return;
  }
  output_->Publish(ctx, std::move(event));
}

core::Result<void> heldOutput::Close() {
  gate_->stop();
  if (auto* c = dynamic_cast<pipeline::Closer*>(output_.get())) return c->Close();
  return core::Ok();
}

}  // namespace quorvand::pipeline::output::elasticsearch

/*
 * Bounds an HTTP request by time, with one allowance for getting a connection and a fresh one for
 * the headers and body together. startConnDeadline puts a cancellable context on the request,
 * begin restarts the clock once the wait ends, and watch wraps the response body so that finishing
 * it ends the deadline. On expiry the phase picks the error the context is cancelled with, and
 * failed can reword it afterwards. The phase, generation and timer id are shared with the timer
 * callback under mu_. Separately, connTrace records lock-free how long a connection took to
 * obtain.
 */
#include "core/httpx/conn_deadline.h"

#include <fmt/format.h>

#include "core/text/text.h"

namespace quorvand::core::httpx {

const Error ErrConnectionWait = Error::Sentinel("no connection came free");
const Error errTimeoutAwaitingHeaders =
    MarkTimeout("context deadline exceeded (Client.Timeout exceeded while awaiting headers)", true, ErrDeadlineExceeded);
const Error errTimeoutReadingBody = MarkTimeout(
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)", true, ErrDeadlineExceeded);

Error connectionWaitError(int conns, Duration waited) {
  return MarkTimeout(fmt::format("{}: all {} connections stayed in use for {}", ErrConnectionWait.Message(), conns,
                                 text::FormatDuration(waited)),
                     true, ErrConnectionWait);
}

connDeadline::connDeadline(Duration timeout, int conns, Context ctx)
    : timeout_(timeout), conns_(conns), ctx_(std::move(ctx)), clock_(ctx_.GetClock()) {}

// Kept apart from the constructor because weak_from_this yields nothing until a shared_ptr owns
// the object.
void connDeadline::start() {
  std::lock_guard lock(mu_);
  arm();
}

connDeadline::~connDeadline() {
  std::lock_guard lock(mu_);
  if (timer_ != 0) clock_.Unschedule(timer_);
}

// Callers hold mu_. With a 30 s timeout, start at 0 s sets the timer for 30 s; begin at 2 s moves
// the end to 32 s, and the firing at 30 s sees an older generation and schedules the last 2 s.
void connDeadline::arm() {
  // The running timer is kept when it fires before the new end: it then
  // schedules itself again for the rest, so a request that obtains its
  // connection at once costs one timer, not two.
  deadline_ = SteadyAfter(clock_.Steady(), timeout_);
  ++generation_;
  if (timer_ == 0) schedule();
}

void connDeadline::schedule() {
  std::weak_ptr<connDeadline> weak = weak_from_this();
  uint64_t gen = generation_;
  // The weak pointer keeps a pending timer from prolonging the deadline's life, so some owner must
  // hold the object for the timeout to take effect.
  timer_ = clock_.Schedule(deadline_, [weak, gen] {
    if (auto d = weak.lock()) d->expire(gen);
  });
}

void connDeadline::begin(bool obtained) {
  std::lock_guard lock(mu_);
  if (phase_ == deadlinePhase::kWaiting) {
    phase_ = deadlinePhase::kAwaitingHeaders;
    arm();
  } else if (phase_ == deadlinePhase::kDone && obtained) {
    // The wait had already expired when a connection did arrive; failed uses this to stop blaming
    // the pool.
    late_ = wait_ran_out_;
  }
}

void connDeadline::expire(uint64_t generation) {
  deadlinePhase was;
  {
    std::lock_guard lock(mu_);
    if (phase_ == deadlinePhase::kDone) return;
    if (generation != generation_ || clock_.Steady() < deadline_) {
      // Re-armed since this timer was set: wait for the rest.
      schedule();
      return;
    }
    was = phase_;
    phase_ = deadlinePhase::kDone;
    timer_ = 0;
    if (was == deadlinePhase::kWaiting) wait_ran_out_ = true;
  }
  // Cancelling happens after mu_ is released, so work it sets off can take the lock again.
  switch (was) {
    case deadlinePhase::kWaiting:
      ctx_.Cancel(connectionWaitError(conns_, timeout_));
      break;
    case deadlinePhase::kAwaitingHeaders:
      ctx_.Cancel(errTimeoutAwaitingHeaders);
      break;
    default:
      ctx_.Cancel(errTimeoutReadingBody);
      break;
  }
}

void connDeadline::stopTimer() {
  std::lock_guard lock(mu_);
  // A callback already blocked on mu_ finds kDone and returns without cancelling.
  phase_ = deadlinePhase::kDone;
  if (timer_ != 0) clock_.Unschedule(timer_);
  timer_ = 0;
}

void connDeadline::stop() {
  stopTimer();
  ctx_.Cancel();
}

deadlinePhase connDeadline::phase() const {
  std::lock_guard lock(mu_);
  return phase_;
}

namespace {

class deadlineBody final : public ReadCloser {
 public:
  deadlineBody(std::shared_ptr<ReadCloser> inner, std::shared_ptr<connDeadline> d)
      : inner_(std::move(inner)), d_(std::move(d)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    // Zero bytes mean the end only when some were asked for; a failed read leaves the timer to
    // Close.
    if (r && *r == 0 && n > 0) stopOnce();
    return r;
  }
  Result<void> Close() override {
    auto r = inner_->Close();
    stopOnce();
    return r;
  }

 private:
  void stopOnce() {
    if (!stopped_.exchange(true)) d_->stop();
  }
  std::shared_ptr<ReadCloser> inner_;
  std::shared_ptr<connDeadline> d_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

void connDeadline::watch(Response& resp, const std::string& method) {
  {
    std::lock_guard lock(mu_);
    // A finished phase stays finished, and the end is not moved: the body gets what the headers
    // left over.
    if (phase_ == deadlinePhase::kWaiting || phase_ == deadlinePhase::kAwaitingHeaders)
      phase_ = deadlinePhase::kReadingBody;
  }
  bool bodiless = method == "HEAD" || resp.StatusCode == 204 || resp.StatusCode == 304 ||
                  (resp.StatusCode >= 100 && resp.StatusCode < 200) || resp.ContentLength == 0 || !resp.Body;
  if (resp.StatusCode == 101 || bodiless) {
    // Only the timer stops here; the context stays uncancelled, which a connection switched to
    // another protocol by 101 still needs.
    stopTimer();
    return;
  }
  resp.Body = std::make_shared<deadlineBody>(resp.Body, shared_from_this());
}

Error connDeadline::failed(Error err) {
  bool late;
  {
    std::lock_guard lock(mu_);
    late = late_;
  }
  if (!late || !Is(err, ErrConnectionWait)) return err;
  // Rebuilt around the new cause so the operation and URL survive.
  if (const URLError* ue = As<URLError>(err)) return MakeURLError(ue->op, ue->url, errTimeoutAwaitingHeaders);
  return errTimeoutAwaitingHeaders;
}

std::shared_ptr<connDeadline> startConnDeadline(Request& req, Duration timeout, int conns) {
  Context derived = WithCancel(req.Context);
  auto d = std::make_shared<connDeadline>(timeout, conns, derived);
  d->start();
  req.Context = derived;
  return d;
}

void connTrace::asked() {
  // Setting the low bit keeps a real time from being 0, which stands for "not yet".
  asked_.store(clock_.Steady().time_since_epoch().count() | 1, std::memory_order_release);
  got_.store(0, std::memory_order_release);
  reused_.store(false, std::memory_order_release);
}

void connTrace::got(bool reused) {
  reused_.store(reused, std::memory_order_release);
  // Stored after reused_, so a reader that sees this time also sees its flag.
  got_.store(clock_.Steady().time_since_epoch().count() | 1, std::memory_order_release);
}

ConnInfo connTrace::info() const {
  ConnInfo i;
  int64_t a = asked_.load(std::memory_order_acquire);
  if (a == 0) return i;
  int64_t g = got_.load(std::memory_order_acquire);
  i.Asked = true;
  if (g != 0) {
    i.Got = true;
    i.Reused = reused_.load(std::memory_order_acquire);
    i.Wait = Duration(std::max<int64_t>(0, g - a));
  } else {
    // The low bit can put the start one tick ahead: asked at 1000 is kept as 1001, and reading at
    // 1000 gives -1, clamped to 0.
    i.Wait = Duration(std::max<int64_t>(0, clock_.Steady().time_since_epoch().count() - a));
  }
  return i;
}

}  // namespace quorvand::core::httpx

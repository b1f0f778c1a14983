#include "pipeline/watcher/read_on.h"

#include <future>

#include "core/log/logger.h"
#include "pipeline/errors.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::watcher {

namespace {
core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/watcher"); }
}  // namespace

readOn::readOn(std::shared_ptr<pipeline::StreamCloser> p, std::function<bool()> gone, core::Context ctx)
    : p_(std::move(p)), gone_(std::move(gone)), ctx_(std::move(ctx)) {}

readOn::~readOn() {
  // The pipeline keeps our predicate: make sure it asks nothing of us.
  if (auto* l = dynamic_cast<pipeline::DrainLifter*>(p_.get())) l->LiftDrainWhen(nullptr);
  std::vector<std::shared_ptr<waiter>> waits;
  {
    std::lock_guard lock(startMu_);
    waits.swap(waiters_);
  }
  for (auto& w : waits) {
    w->onDone.Stop();
    w->onLifted.Stop();
    w->tick.Stop();
    // Destroyed here, outside their own callbacks: a firing in progress
    // is waited for.
    w->tick = core::Timer();
  }
  std::vector<std::shared_ptr<probeWait>> probes;
  {
    std::lock_guard lock(probeMu_);
    probes.swap(probeWaits_);
  }
  for (auto& pw : probes) {
    pw->onDone.Stop();
    pw->timeout = core::Timer();
  }
}

std::shared_ptr<readOn> ReadOn(std::shared_ptr<pipeline::StreamCloser> p, std::function<bool()> gone,
                               core::Context ctx) {
  return std::make_shared<readOn>(std::move(p), std::move(gone), std::move(ctx));
}

std::shared_ptr<readOn::goneProbe> readOn::probeInFlight() {
  std::lock_guard lock(probeMu_);
  if (!probe_) {
    probe_ = std::make_shared<goneProbe>();
    runProbe([probe = probe_, gone = gone_, last = lastGone_] {
      const bool g = gone ? gone() : false;
      probe->gone.store(g);
      // A source once gone stays gone.
      if (g) last->store(true);
      probe->done.Close();
    });
  }
  return probe_;
}

void readOn::probeAgain() {
  {
    std::lock_guard lock(probeMu_);
    // One in flight already: its answer is the next one.
    if (probe_ && !probe_->done.Closed()) return;
    probe_.reset();
  }
  (void)probeInFlight();
}

void readOn::askGone(std::function<void(bool)> then) {
  auto probe = probeInFlight();
  auto pw = std::make_shared<probeWait>();
  pw->then = std::move(then);
  // The first of the answer and the time-out calls `then`.
  auto answer = [this, probe, weak = std::weak_ptr<probeWait>(pw)](bool timedOut) {
    auto pw = weak.lock();
    if (!pw) return;
    std::function<void(bool)> fn;
    core::Timer timeout;
    {
      std::lock_guard lock(pw->mu);
      fn = std::move(pw->then);
      pw->then = nullptr;
      if (fn) timeout = std::move(pw->timeout);
    }
    if (!fn) return;
    // Gone before `then` runs: what `then` ends may end the clock's owner.
    timeout.Stop();
    timeout = core::Timer();
    {
      std::lock_guard lock(probeMu_);
      std::erase(probeWaits_, pw);
      if (!timedOut && probe_ == probe) probe_.reset();
    }
    fn(timedOut ? false : probe->gone.load());
  };
  {
    std::lock_guard lock(probeMu_);
    probeWaits_.push_back(pw);
  }
  {
    std::lock_guard lock(pw->mu);
    pw->timeout = core::AfterFunc(kProbeWait, [answer] { answer(true); }, timerClock(ctx_.GetClock()));
  }
  // Registered last: an answer already there runs it at once.
  core::Registration reg = probe->done.OnClose([answer] { answer(false); });
  std::lock_guard lock(pw->mu);
  pw->onDone = std::move(reg);
}

void readOn::start(pipeline::CloseKind kind, core::WallTime deadline) {
  {
    std::lock_guard lock(startMu_);
    if (started_) return;
    started_ = true;
  }
  auto finish = [this, self = weak_from_this().lock()](core::Result<void> r) {
    if (!r) err_ = r.error();
    // Closed through a copy: what its callbacks start may let this
    // wrapper go.
    core::Signal done = done_;
    done.Close();
  };
  BeginCloseOf(p_, kind, deadline, std::move(finish));
}

bool readOn::liftIfGone() {
  // Asked by the pipeline's close on a worker of the read pool (at the
  // deadline, while settling): it answers with what the probes found so far
  // and asks again for the next time, so no worker waits for a probe. The
  // drain's ticks lift it once an answer says gone.
  probeAgain();
  if (!lastGone_->load()) return false;
  core::Signal lifted = lifted_;
  lifted.Close();
  return true;
}

void readOn::registerLift() {
  if (auto* l = dynamic_cast<pipeline::DrainLifter*>(p_.get())) l->LiftDrainWhen([this] { return liftIfGone(); });
}

bool readOn::DeliveredAll() {
  // err_ is written before done_ closes.
  if (done_.Closed()) {
    if (err_) return false;
    auto* a = dynamic_cast<pipeline::AckWaiter*>(p_.get());
    return a != nullptr && a->IsFullyAcked();
  }
  // Still closing: a drain that settled with everything acknowledged has
  // only the write of its positions left, which may wait for a disk that
  // hangs.
  auto* d = dynamic_cast<pipeline::DrainDelivered*>(p_.get());
  return d != nullptr && d->DrainDeliveredAll();
}

core::Result<void> readOn::result() const {
  if (err_) return core::Fail(*err_);
  return core::Ok();
}

void readOn::resolve(const std::shared_ptr<waiter>& w, core::Result<void> r) {
  std::function<void(core::Result<void>)> fn;
  {
    std::lock_guard lock(w->mu);
    if (w->over) return;
    w->over = true;
    fn = std::move(w->done);
    w->done = nullptr;
    w->tick.Stop();
  }
  fn(std::move(r));
}

void readOn::wait(bool ticker, bool drain, std::function<void(core::Result<void>)> done) {
  auto w = std::make_shared<waiter>();
  w->done = std::move(done);
  {
    std::lock_guard lock(startMu_);
    waiters_.push_back(w);
  }
  std::weak_ptr<waiter> weak = w;
  if (ticker) {
    std::lock_guard lock(w->mu);
    w->tick = core::AfterFunc(
        kTick,
        [this, weak, drain] {
          if (auto w = weak.lock()) tick(w, drain);
        },
        timerClock(ctx_.GetClock()));
  }
  core::Registration lifted = lifted_.OnClose([weak, drain] {
    if (auto w = weak.lock()) resolve(w, drain ? core::Fail(pipeline::ErrDrainReadingOn) : core::Ok());
  });
  core::Registration doneReg = done_.OnClose([this, weak] {
    if (auto w = weak.lock()) resolve(w, result());
  });
  std::lock_guard lock(w->mu);
  w->onLifted = std::move(lifted);
  w->onDone = std::move(doneReg);
}

void readOn::tick(const std::shared_ptr<waiter>& w, bool drain) {
  // Also once the context ended (a stop): a drain whose source went is
  // lifted and reads on to the end of what it holds, instead of waiting for
  // its deadline.
  std::weak_ptr<waiter> weak = w;
  askGone([this, weak, drain](bool gone) {
    auto w = weak.lock();
    if (!w) return;
    if (!gone) {
      std::lock_guard lock(w->mu);
      if (!w->over) w->tick.Reset(kTick);
      return;
    }
    if (done_.Closed()) {
      resolve(w, result());
      return;
    }
    {
      std::lock_guard lock(w->mu);
      if (w->over) return;
    }
    lift();
    resolve(w, core::Fail(pipeline::ErrDrainReadingOn));
  });
}

void readOn::lift() {
  if (auto* l = dynamic_cast<pipeline::DrainLifter*>(p_.get())) {
    l->DrainOn();
    return;
  }
  logger().Warn().Printf(
      "a source that is gone is being drained with a deadline that cannot be lifted; what it holds past it is lost");
}

void readOn::runOn() {
  {
    std::lock_guard lock(startMu_);
    if (started_) return;
    started_ = true;
  }
  // The end of the read-on drain releases the source (through Done).
  BeginCloseOf(p_, pipeline::CloseKind::kDrainUntilAcked, {},
               [this, self = weak_from_this().lock()](core::Result<void> r) {
                 if (!r) {
                   logger().Error().Printf(
                       "draining a source that is gone did not complete; what it still held cannot be read again. {}",
                       r.error().Message());
                   err_ = r.error();
                 }
                 core::Signal done = done_;
                 done.Close();
               });
}

void readOn::BeginClose(pipeline::CloseKind kind, core::WallTime deadline,
                        std::function<void(core::Result<void>)> done) {
  if (begun_.exchange(true)) {
    done(pipeline::AlreadyClosed());
    return;
  }
  if (kind == pipeline::CloseKind::kDrainUntilAcked) {
    runOn();
    wait(false, false, std::move(done));
    return;
  }
  askGone([this, self = weak_from_this().lock(), kind, deadline, done = std::move(done)](bool gone) mutable {
    if (gone) {
      runOn();
      done(kind == pipeline::CloseKind::kClose ? core::Ok() : core::Fail(pipeline::ErrDrainReadingOn));
      return;
    }
    registerLift();
    start(kind, deadline);
    wait(kind != pipeline::CloseKind::kClose, kind != pipeline::CloseKind::kClose, std::move(done));
  });
}

core::Result<void> readOn::Close() { return CloseAndWait(*this, pipeline::CloseKind::kClose, {}); }

core::Result<void> readOn::DrainAndClose() { return CloseAndWait(*this, pipeline::CloseKind::kDrain, {}); }

core::Result<void> readOn::DrainAndCloseWithTimeout(core::WallTime deadline) {
  return CloseAndWait(*this, pipeline::CloseKind::kDrainWithTimeout, deadline);
}

core::Result<void> readOn::DrainAndCloseUntilAcked() {
  return CloseAndWait(*this, pipeline::CloseKind::kDrainUntilAcked, {});
}

void readOn::ReadAsLast() {
  if (auto* l = dynamic_cast<pipeline::LastReader*>(p_.get())) l->ReadAsLast();
}

void readOn::LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) {
  if (auto* l = dynamic_cast<pipeline::RunLeaver*>(p_.get())) l->LeaveRun(run, std::move(give));
}

}  // namespace quorvand::pipeline::watcher

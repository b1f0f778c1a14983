#include "pipeline/watcher/read_on.h"

#include "core/log/logger.h"
#include "pipeline/errors.h"

namespace quorvand::pipeline::watcher {

namespace {
core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/watcher"); }
}  // namespace

readOn::readOn(std::shared_ptr<pipeline::StreamCloser> p, std::function<bool()> gone, core::Context ctx)
    : p_(std::move(p)), gone_(std::move(gone)), ctx_(std::move(ctx)) {}

readOn::~readOn() {
  // The pipeline keeps our predicate: make sure it asks nothing of us.
  if (auto* l = dynamic_cast<pipeline::DrainLifter*>(p_.get())) l->LiftDrainWhen(nullptr);
  opTask_.Join();
  std::vector<core::Task> probes;
  {
    std::lock_guard lock(probeMu_);
    probes.swap(probeTasks_);
  }
  for (auto& t : probes) t.Join();
}

std::shared_ptr<readOn> ReadOn(std::shared_ptr<pipeline::StreamCloser> p, std::function<bool()> gone,
                               core::Context ctx) {
  return std::make_shared<readOn>(std::move(p), std::move(gone), std::move(ctx));
}

bool readOn::isGone() {
  std::shared_ptr<goneProbe> probe;
  {
    std::lock_guard lock(probeMu_);
    if (!probe_) {
      probe_ = std::make_shared<goneProbe>();
      // Finished probes are joined here so that the list stays short.
      std::erase_if(probeTasks_, [](core::Task& t) {
        if (!t.Finished().Closed()) return false;
        t.Join();
        return true;
      });
      core::Task t;
      t.Start(core::Background(), [probe = probe_, gone = gone_](const core::Context&) mutable {
        probe->gone.store(gone ? gone() : false);
        probe->done.Close();
      });
      probeTasks_.push_back(std::move(t));
    }
    probe = probe_;
  }
  if (core::WaitAny({probe->done}, ctx_, kProbeWait) != 0) return false;
  std::lock_guard lock(probeMu_);
  if (probe_ == probe) probe_.reset();
  return probe->gone.load();
}

core::Signal readOn::start(std::function<core::Result<void>()> op) {
  std::lock_guard lock(startMu_);
  if (!started_) {
    started_ = true;
    opTask_.Start(core::Background(), [this, op = std::move(op)](const core::Context&) {
      auto r = op();
      if (!r) err_ = r.error();
      done_.Close();
    });
  }
  return done_;
}

bool readOn::liftIfGone() {
  if (!isGone()) return false;
  lifted_.Close();
  return true;
}

void readOn::registerLift() {
  if (auto* l = dynamic_cast<pipeline::DrainLifter*>(p_.get())) l->LiftDrainWhen([this] { return liftIfGone(); });
}

core::Result<void> readOn::wait(bool ticker, bool drain) {
  auto result = [this]() -> core::Result<void> {
    if (err_) return core::Fail(*err_);
    return core::Ok();
  };
  for (;;) {
    int r = core::WaitAny({done_, lifted_}, ctx_, ticker ? std::optional<core::Duration>(kTick) : std::nullopt);
    if (r == 0) return result();
    if (r == 1) return drain ? core::Fail(pipeline::ErrDrainReadingOn) : core::Ok();
    if (r == core::kWaitCanceled) {
      // The clock's context ended: the pipeline still owns its close.
      done_.Wait();
      return result();
    }
    if (isGone()) {
      if (done_.Closed()) return result();
      lift();
      return core::Fail(pipeline::ErrDrainReadingOn);
    }
  }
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
  start([p = p_]() -> core::Result<void> {
    core::Result<void> r;
    if (auto* u = dynamic_cast<pipeline::StreamCloserUntilAcked*>(p.get())) {
      r = u->DrainAndCloseUntilAcked();
    } else {
      r = p->DrainAndClose();
    }
    if (!r) {
      logger().Error().Printf(
          "draining a source that is gone did not complete; what it still held cannot be read again. {}",
          r.error().Message());
    }
    return r;
  });
}

core::Result<void> readOn::Close() {
  if (isGone()) {
    runOn();
    return core::Ok();
  }
  registerLift();
  start([p = p_] { return p->Close(); });
  return wait(false, false);
}

core::Result<void> readOn::DrainAndClose() {
  if (isGone()) {
    runOn();
    return core::Fail(pipeline::ErrDrainReadingOn);
  }
  registerLift();
  start([p = p_] { return p->DrainAndClose(); });
  return wait(true, true);
}

core::Result<void> readOn::DrainAndCloseWithTimeout(core::WallTime deadline) {
  if (isGone()) {
    runOn();
    return core::Fail(pipeline::ErrDrainReadingOn);
  }
  auto* t = dynamic_cast<pipeline::StreamCloserWithTimeout*>(p_.get());
  if (t == nullptr) return DrainAndClose();
  registerLift();
  start([p = p_, t, deadline] { return t->DrainAndCloseWithTimeout(deadline); });
  return wait(true, true);
}

core::Result<void> readOn::DrainAndCloseUntilAcked() {
  runOn();
  done_.Wait();
  if (err_) return core::Fail(*err_);
  return core::Ok();
}

void readOn::ReadAsLast() {
  if (auto* l = dynamic_cast<pipeline::LastReader*>(p_.get())) l->ReadAsLast();
}

void readOn::LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) {
  if (auto* l = dynamic_cast<pipeline::RunLeaver*>(p_.get())) l->LeaveRun(run, std::move(give));
}

}  // namespace quorvand::pipeline::watcher

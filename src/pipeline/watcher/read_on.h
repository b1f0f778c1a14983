// ReadOn: a pipeline wrapper that lets the pipeline read on in the
// background once its source (a container's log files) is gone.
//
// A bounded drain of a source that the runtime removed would cut the drain
// and lose the tail, although the open descriptors can still be read to
// their end. The wrapper asks the factory's `gone` probe: when the source is
// gone, the pipeline's read-on drain starts in the background and a drain
// returns ErrDrainReadingOn at once; Done closes when that background drain
// has returned, and the watcher keeps the source owned until then. While a
// drain runs, the source is probed every 100 ms, and the pipeline's own
// drain deadline and settling ask too (pipeline::DrainLifter): they get the
// last answer at once, never waiting for a probe, and a fresh probe starts.
//
// As for every closer, a second close of any kind fails at once with
// "already closed" and changes nothing. A probe that does not answer within 1 s counts as "not gone" and is
// asked again on the next check. A close begun with BeginClose holds no
// thread while it waits: the probe runs on the probe tasks (runProbe), its
// time-out and the 100 ms check are timers on the clock of the context
// given to ReadOn, and the pipeline's close is begun through its own
// BeginClose when it has one (else its blocking operation runs as a closer
// task). The blocking operations are BeginClose and a wait. Safe for
// concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/signal.h"
#include "core/timer.h"
#include "pipeline/contracts.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {

class readOn final : public Handler,
                     public pipeline::AsyncStreamCloser,
                     public pipeline::StreamCloserUntilAcked,
                     public pipeline::LastReader,
                     public pipeline::RunLeaver,
                     public DoneHandler,
                     public std::enable_shared_from_this<readOn> {
 public:
  static constexpr core::Duration kTick = std::chrono::milliseconds(100);
  static constexpr core::Duration kProbeWait = std::chrono::seconds(1);

  readOn(std::shared_ptr<pipeline::StreamCloser> p, std::function<bool()> gone, core::Context ctx);
  ~readOn() override;

  // Absent when gone (reading on in the background), else the pipeline's
  // close error, or absent when its deadline was lifted.
  core::Result<void> Close() override;
  // ErrDrainReadingOn when gone or lifted, else the pipeline's error.
  core::Result<void> DrainAndClose() override;
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime deadline) override;
  // The read-on drain, waited for to its end.
  core::Result<void> DrainAndCloseUntilAcked() override;
  void BeginClose(pipeline::CloseKind kind, core::WallTime deadline,
                  std::function<void(core::Result<void>)> done) override;
  void ReadAsLast() override;
  void LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) override;
  core::Signal Done() override { return done_; }
  // The read-on drain returned no error and the pipeline has everything
  // it read acknowledged; before that drain's close has ended, once it
  // settled so (pipeline::DrainDelivered) and only the write of its
  // positions is left. Never waits while the close runs.
  bool DeliveredAll() override;

 private:
  struct goneProbe {
    core::Signal done;
    std::atomic<bool> gone{false};
  };
  // One close operation waiting for its result: the first of its ways to
  // end hands the result on.
  struct waiter {
    std::mutex mu;  // guards the fields below
    std::function<void(core::Result<void>)> done;
    core::Registration onDone;
    core::Registration onLifted;
    core::Timer tick;
    bool over = false;
  };
  // A probe's answer waited for by a callback, with its time-out.
  struct probeWait {
    std::mutex mu;  // guards the fields below
    std::function<void(bool)> then;
    core::Registration onDone;
    core::Timer timeout;
  };

  // The probe in flight, started when none is.
  std::shared_ptr<goneProbe> probeInFlight();
  // Starts a probe unless one is in flight; its answer lands in lastGone_.
  void probeAgain();
  // `then` gets the answer, or false after kProbeWait.
  void askGone(std::function<void(bool)> then);
  // Begins the pipeline's close of `kind` once for the wrapper's life.
  void start(pipeline::CloseKind kind, core::WallTime deadline);
  bool liftIfGone();
  void wait(bool ticker, bool drain, std::function<void(core::Result<void>)> done);
  void tick(const std::shared_ptr<waiter>& w, bool drain);
  static void resolve(const std::shared_ptr<waiter>& w, core::Result<void> r);
  core::Result<void> result() const;
  void lift();
  void runOn();
  void registerLift();

  const std::shared_ptr<pipeline::StreamCloser> p_;
  const std::function<bool()> gone_;
  const core::Context ctx_;
  std::mutex probeMu_;  // guards probe_ and probeWaits_
  std::shared_ptr<goneProbe> probe_;
  // Set once a probe answered gone (shared with the probes in flight).
  const std::shared_ptr<std::atomic<bool>> lastGone_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<probeWait>> probeWaits_;
  std::atomic<bool> begun_{false};
  std::mutex startMu_;  // guards started_ and waiters_
  bool started_ = false;
  std::vector<std::shared_ptr<waiter>> waiters_;
  core::Signal done_;
  std::optional<core::Error> err_;  // written before done_ closes, read after
  core::Signal lifted_;
};

// Wraps p; `gone` answers whether p's source is gone; the waits run on ctx's
// clock.
std::shared_ptr<readOn> ReadOn(std::shared_ptr<pipeline::StreamCloser> p, std::function<bool()> gone,
                               core::Context ctx = core::Background());

}  // namespace quorvand::pipeline::watcher

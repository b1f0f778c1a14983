// The watcher's own Handler: a named group of closable streams (pipelines,
// ReadOn wrappers or any pipeline::StreamCloser) closed, drained or handed
// over together.
//
//   auto h = HandlerFrom("docker_container_logs(abc)", {p1, ReadOn(p2, gone)});
//   h->BeginClose(pipeline::CloseKind::kDrain, {}, [](core::Result<void> r) {...});
//   h->DrainAndCloseWithTimeout(deadline);   // the same, waited for
//   h->Done().Wait();                         // every background read ended
//
// A close operation begins the close of every closer at once and holds no
// thread while they run: a closer that can begin its close
// (pipeline::AsyncStreamCloser) is begun directly, any other one's blocking
// operation runs as a task on the package's bounded set of closer tasks
// (runClosing). The last closer to finish runs onClose and hands on every
// closer's error joined. Done is closed after the first completed close,
// once every closer with a Done of its own has closed it (callbacks on
// those signals, no waiting task). As for every closer, a second close of
// any kind fails at once with "already closed" and changes nothing: the
// closers are closed once and onClose runs once. Safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/signal.h"
#include "pipeline/close_and_wait.h"
#include "pipeline/contracts.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {

// Runs a closer's blocking operation on the package's bounded set of closer
// tasks: a task waits for a thread when all of them are busy.
void runClosing(std::function<void()> fn);
constexpr size_t kClosingThreads = 4;
// Runs a short check (whether a source is gone) on a small set of its own,
// so that it never waits behind blocking closes.
void runProbe(std::function<void()> fn);
constexpr size_t kProbeThreads = 2;
// The clock that timers on `clock` use: the real clock's timers run on a
// thread of this process also in a child made by fork (where the real
// clock's own timer thread is not); any other clock is itself.
core::Clock& timerClock(core::Clock& clock);

class handler final : public Handler,
                      public pipeline::AsyncStreamCloser,
                      public pipeline::StreamCloserUntilAcked,
                      public pipeline::DrainDeadlineAdvancer,
                      public pipeline::LossToldByOwner,
                      public pipeline::LastReader,
                      public pipeline::RunLeaver,
                      public DoneHandler,
                      public std::enable_shared_from_this<handler> {
 public:
  handler(std::string name, std::vector<std::shared_ptr<pipeline::StreamCloser>> closers,
          std::function<void()> onClose);
  ~handler() override;

  core::Result<void> Close() override;
  core::Result<void> DrainAndClose() override;
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime deadline) override;
  core::Result<void> DrainAndCloseUntilAcked() override;
  void BeginClose(pipeline::CloseKind kind, core::WallTime deadline,
                  std::function<void(core::Result<void>)> done) override;
  // Passed on to each closer.
  void AdvanceDrainDeadline(core::WallTime by) override;
  // Passed on to each closer that tells its own losses.
  void OwnerToldLoss() override;
  void ReadAsLast() override;
  void LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) override;
  core::Signal Done() override { return done_; }
  // Every closer's close returned no error but the one of a closer reading
  // on, and each closer that read on delivered all it read (which it may
  // tell before its Done: see DoneHandler).
  bool DeliveredAll() override;

 private:
  core::Result<void> closeAndWait(pipeline::CloseKind kind, core::WallTime deadline);
  void closed();

  const std::string name_;
  const std::vector<std::shared_ptr<pipeline::StreamCloser>> closers_;
  const std::function<void()> onClose_;
  core::Signal done_;
  std::atomic<bool> begun_{false};
  // A closer's close left something (an error other than reading on).
  std::atomic<bool> leftSome_{false};
  // Every closer's close has returned.
  std::atomic<bool> closesEnded_{false};
  std::mutex onceMu_;  // guards doneWaits_
  // The callbacks on the closers' Done signals that close done_.
  std::vector<core::Registration> doneWaits_;
};

// Begins `kind` on one closer by its roles: directly when it can begin its
// close, else its blocking operation on a closer task. A drain with a
// deadline, or until acknowledged, is a plain drain for a closer without
// that operation. `done` is called once.
void BeginCloseOf(const std::shared_ptr<pipeline::StreamCloser>& c, pipeline::CloseKind kind, core::WallTime deadline,
                  std::function<void(core::Result<void>)> done);

// A handler over the closers (absent entries are skipped); onClose may be
// empty.
std::shared_ptr<handler> HandlerFrom(std::string name, std::vector<std::shared_ptr<pipeline::StreamCloser>> closers,
                                     std::function<void()> onClose = nullptr);

}  // namespace quorvand::pipeline::watcher

// Watcher: turns the objects a runtime source reports (containers, pods)
// into running units that factories plan, and keeps them in step.
//
//   Config conf{.Name = "docker_watcher", .Source = src, .Factories = {logs, stats}};
//   auto w = watcher::New(std::move(conf));      // error: the config's first problem
//   if (!w) return Fail(w.error());
//   ...
//   (*w)->Close();                                // at shutdown (order 100)
//   (*w)->Done().Wait();                          // background reads ended
//
// New applies the defaults, validates, and starts the source loop; the
// source reports into the watcher's sink. For every changed object a
// transition asks each factory for a plan, builds new units (at most
// MaxParallelBuilds at a time), replaces a unit whose fingerprint changed,
// drains units no longer planned or whose object went, and repays drains
// that did not complete on a retry timer. Close stops the source, closes
// every object within the shutdown deadline and returns once every
// transition ended; Done closes once the tasks that still read after a
// close have ended too. Retry timers, deadlines and waits run on the clock
// of the context given to New. However many objects change at once, the
// transitions run on a fixed number of threads (twelve) and the rest
// wait their turn; a unit that reads on after its close holds none.
//
// Safe for concurrent use. Destroying a Watcher closes it and joins its
// tasks (so it waits for Done).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "pipeline/watcher/config.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {

class engine;

class Watcher final : public DoneHandler {
 public:
  explicit Watcher(std::unique_ptr<engine> e);
  ~Watcher() override;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Stops accepting objects, stops the source and closes every object;
  // returns when every transition has ended. Always succeeds; a second call
  // returns at once.
  core::Result<void> Close();
  // Closed once Close has returned and every read after a close ended.
  core::Signal Done() override;

  // For tests and checks. One unit state of an object, as it stands.
  struct UnitView {
    std::string Factory;
    std::string Key;
    std::string Fingerprint;
    std::string Reads;
    bool Running = false;
    bool Drained = false;
    bool Owed = false;
    bool Idle = false;
    bool Awaiting = false;
    bool Unread = false;
    int FailedBuilds = 0;
  };
  // Waits (at most bound, real time) until no transition runs and no logs
  // of a deleted object are being opened early; false when one still is.
  bool Quiet(core::Duration bound = std::chrono::seconds(30));
  // The unit states of an object's entry as the last step of its
  // transition left them (none when it has no entry).
  std::vector<UnitView> Units(const std::string& objectKey);
  bool HasEntry(const std::string& objectKey);
  // Threads the watcher owns right now (the source loop, transitions and
  // unit operations), and the most it had at once; at most
  // twelve but while a build waits for another object to let go
  // of its source.
  size_t Threads() const;
  size_t PeakThreads() const;

 private:
  std::unique_ptr<engine> e_;
};

// Applies the defaults to conf, validates it and starts the watcher: its
// source loop and every later task run under a child of ctx and wait on
// ctx's clock. The validation error, with nothing started.
core::Result<std::unique_ptr<Watcher>> New(Config conf, core::Context ctx = core::Background());

}  // namespace quorvand::pipeline::watcher

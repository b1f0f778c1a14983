#include "pipeline/input/file/dir/watcher.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/countdown.h"
#include "core/thread_start.h"
#include "core/text/text.h"
#include "pipeline/close_and_wait.h"
#include "pipeline/loss/loss.h"
#include "pipeline/report_limiter.h"
#include "pipeline/running_pipeline_pool.h"
#include "pipeline/stop.h"
#include "pipeline/watcher/handler.h"

namespace quorvand::pipeline::input::file::dir {

namespace {

using namespace std::chrono_literals;

constexpr core::Duration kBoundedCheck = 1s;
constexpr core::Duration kFirstRetry = 1s;
constexpr core::Duration kMaxRetry = 30s;
// How long a close waits at most for drains of removed files without a
// process stop under way (see close).
constexpr core::Duration kStopDrainsWait = 10s;

core::log::Logger& packageLogger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/file");
  return l;
}

core::Duration doubled(core::Duration d) { return std::min<core::Duration>(d * 2, kMaxRetry); }

std::string formatDeadline(core::WallTime t) { return core::text::FormatRFC3339Nano(t); }

// Called first by every bounded check (see SetCheckHookForTesting).
std::mutex checkHookMu;  // guards checkHook
std::function<void()> checkHook;

// Runs a bounded check's probe with the hook in front of it.
bool probe(const std::function<bool()>& check) {
  std::function<void()> hook;
  {
    std::lock_guard lock(checkHookMu);
    hook = checkHook;
  }
  if (hook) hook();
  return check();
}

}  // namespace

void SetCheckHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(checkHookMu);
  checkHook = std::move(hook);
}

core::Result<void> Config::Validate() const {
  if (Root.empty()) return core::Fail("dir: root is required");
  if (!PipelineBuilder) return core::Fail("dir: pipeline builder is required");
  if (AckDB == nullptr) return core::Fail("dir: ack database is required");
  if (WalkPolling <= core::Duration::zero()) return core::Fail("dir: walk polling must be positive");
  if (MaxDepth < 0) return core::Fail("dir: max depth must not be negative");
  if (MaxFiles < 0) return core::Fail("dir: max files must not be negative");
  if (HardCloseMonitorGrace < core::Duration::zero()) {
    return core::Fail("dir: hard close monitor grace must not be negative");
  }
  if (MaxHoldAfterClose && *MaxHoldAfterClose < core::Duration::zero()) {
    return core::Fail("dir: max hold after close must not be negative");
  }
  return Reader.Validate();
}

pipeline::ReportLimiter& LostAtStopReports() {
  // A stop in a burst of deletions gives up many files at once: a few are
  // told one by one, the rest in a sum, as units never read are. Never
  // destroyed: drains end on pool workers up to the process's exit.
  static auto* limiter = [] {
    auto* l = new pipeline::ReportLimiter(packageLogger(), core::RealClock(),
                                          "removed files were given up at a stop with lines unread "
                                          "[loss=removed_at_stop]");
    // The sum is written as the stop ends, not a minute later.
    pipeline::AtStopEnd([l] { l->Flush(); });
    return l;
  }();
  return *limiter;
}

int drainRankOf(const std::optional<core::Error>& err) {
  if (!err) return 0;
  if (core::Is(*err, pipeline::ErrDrainCutByDeadline)) return 4;
  if (core::Is(*err, pipeline::ErrDrainReadFailed)) return 3;
  if (core::Is(*err, pipeline::ErrDrainAcksNotSettled)) return 2;
  if (core::Is(*err, pipeline::ErrDrainReadingOn)) return 1;
  if (core::Is(*err, pipeline::ErrDrainIncomplete)) return 3;
  return 0;
}

// The monitor's loop in turns on the read pool: a turn is one walk; a timer
// on the watcher's clock posts the next turn when the period has passed.
// The loop keeps the watcher alive until it stops, as the monitor's thread
// does.
class Watcher::pooledMonitor final : public pipeline::ReadPoolJob,
                                     public std::enable_shared_from_this<pooledMonitor> {
 public:
  explicit pooledMonitor(std::shared_ptr<Watcher> w)
      : w_(std::move(w)), clock_(w_->clock), next_(core::SteadyAfter(clock_.Steady(), w_->cfg.WalkPolling)) {}

  void Run() override {
    // Kept alive to the end of the turn, whatever the watcher does meanwhile.
    const auto self = shared_from_this();
    {
      std::lock_guard lock(mu_);
      // The first walk runs even when the close came before it: a watcher
      // closed with a drain before its first turn (a unit replaced or its
      // pod deleted at once, the pool busy) would otherwise drain no file
      // and leave the lines already written unread. The monitor's thread
      // walks first too.
      if (stopping_ && !first_) return end();
      if (!first_) {
        // Like a ticker that keeps at most one tick pending: a walk that
        // took longer than the period is followed by the next one at once.
        next_ = std::max(core::SteadyAfter(next_, w_->cfg.WalkPolling), clock_.Steady());
      }
      first_ = false;
    }
    w_->walker_->walk();
    w_->log.Trace().Printf("sleep for {}", core::text::FormatDuration(w_->cfg.WalkPolling));
    std::lock_guard lock(mu_);
    if (stopping_) return end();
    asleep_ = true;
    core::SteadyTime when = next_;
    if (&clock_ == &core::RealClock()) when = pipeline::ReadPoolWake(when, w_->cfg.WalkPolling);
    timer_ = clock_.Schedule(when, [self = shared_from_this()] { self->due(); });
  }

  // Stops the loop: at once when it sleeps, else at the end of the turn
  // under way (or posted).
  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (!asleep_ || !clock_.Unschedule(timer_)) return;
    asleep_ = false;
    timer_ = 0;
    end();
  }

 private:
  void due() {
    {
      std::lock_guard lock(mu_);
      if (!asleep_) return;
      asleep_ = false;
      timer_ = 0;
    }
    pipeline::PostReadTurn(shared_from_this());
  }

  // Called with mu_ held, by the only party that can still reach w_: the
  // turn that saw the stop, or the stop that found the loop asleep.
  void end() {
    std::shared_ptr<Watcher> w = std::move(w_);
    w->log.Debug().Printf("signal to close monitor");
    w->monitorStopped();
  }

  std::shared_ptr<Watcher> w_;
  core::Clock& clock_;
  std::mutex mu_;  // guards what follows
  core::SteadyTime next_;
  bool first_ = true;
  bool asleep_ = false;
  bool stopping_ = false;
  uint64_t timer_ = 0;
};

core::Result<std::shared_ptr<Watcher>> NewWatcher(Config cfg) {
  if (cfg.MaxDepth == 0) cfg.MaxDepth = kDefaultMaxDepth;
  if (cfg.MaxFiles == 0) cfg.MaxFiles = kDefaultMaxFiles;
  if (cfg.HardCloseMonitorGrace == core::Duration::zero()) cfg.HardCloseMonitorGrace = kDefaultHardCloseMonitorGrace;
  if (!cfg.Fields) cfg.Fields = std::make_shared<pipeline::EventFields>();
  if (cfg.AckDB == nullptr) cfg.AckDB = cfg.SharedAckDB.get();
  // One limiter of failed position writes for all of the input's files.
  core::Clock& reportClock = cfg.Clock ? *cfg.Clock : core::RealClock();
  if (!cfg.Reader.SaveFailures) cfg.Reader.SaveFailures = reader::NewSaveFailureReports(reportClock);
  if (!cfg.Reader.Rewrites) cfg.Reader.Rewrites = reader::NewRewriteReports(reportClock);
  if (!cfg.Reader.LongLines) cfg.Reader.LongLines = reader::NewLongLineReports(reportClock);
  if (!cfg.Reader.AckWaits) cfg.Reader.AckWaits = reader::NewAckWaitReports(reportClock);
  if (!cfg.Reader.LookUpFailures) cfg.Reader.LookUpFailures = reader::NewLookUpFailureReports(reportClock);
  if (auto v = cfg.Validate(); !v) return std::unexpected(v.error());
  std::shared_ptr<Watcher> w(new Watcher(std::move(cfg)));
  const selector& sel = w->walker_->selection();
  if (sel.exclude) {
    w->log.Info().Printf("watching {} (glob = {}, match = {}, exclude = {})", sel.root, core::text::Quote(sel.glob),
                         core::text::Quote(PatternText(sel.match)), core::text::Quote(PatternText(sel.exclude)));
  } else {
    w->log.Info().Printf("watching {} (glob = {}, match = {})", sel.root, core::text::Quote(sel.glob),
                         core::text::Quote(PatternText(sel.match)));
  }
  // A watcher of a quiet tree walks a few times a minute and sleeps in
  // between: its walks run in turns on the shared read pool, so that it
  // costs a timer rather than a thread (with its stack and its allocator
  // cache), as the reading of its quiet files does.
  if (pipeline::ReadPoolUsable()) {
    w->pooled = std::make_shared<Watcher::pooledMonitor>(w);
    pipeline::PostReadTurn(w->pooled);
  } else {
    // A watcher with nobody to walk its tree is no watcher.
    if (auto t = core::StartDetached("a file watcher", [self = w] { self->monitor(); }); !t) return std::unexpected(t.error());
  }
  return w;
}

Watcher::Watcher(Config c)
    : log(packageLogger().WithPrefix(c.Name + " - ")),
      cfg(std::move(c)),
      clock(cfg.Clock ? *cfg.Clock : core::RealClock()),
      ctx(core::WithClock(core::Background(), clock)),
      fields(cfg.Fields->Clone()) {
  walker_ = std::make_unique<walker>(*this, cfg.AckDB, cfg);
  walker_->stopWhen(&stopping);
}

Watcher::~Watcher() = default;

// ---- monitor -----------------------------------------------------------------

void Watcher::monitorStopped() {
  {
    std::lock_guard lock(mu);
    monitorExited = true;
  }
  monitorDone.Close();
}

void Watcher::monitor() {
  const core::Duration period = cfg.WalkPolling;
  core::SteadyTime next = core::SteadyAfter(clock.Steady(), period);
  while (true) {
    walker_->walk();
    log.Trace().Printf("sleep for {}", core::text::FormatDuration(period));
    const core::Duration left = std::max<core::Duration>(next - clock.Steady(), core::Duration::zero());
    if (core::WaitAny({chClose}, ctx, left) == 0) {
      log.Debug().Printf("signal to close monitor");
      break;
    }
    // Like a ticker that keeps at most one tick pending: a walk that took
    // longer than the period is followed by the next one at once.
    next = std::max(core::SteadyAfter(next, period), clock.Steady());
  }
  monitorStopped();
}

// ---- files found and lost ---------------------------------------------------------

int Watcher::drainingCount() {
  std::lock_guard lock(mu);
  return static_cast<int>(removals.size());
}

core::Result<Watcher::watcherInput> Watcher::newInput(const std::shared_ptr<file::File>& f) {
  auto copy = fields->Clone();
  if (cfg.RelativeFilePath && cfg.Reader.VerboseLevel > 0) {
    if (auto rel = RelPath(walker_->selection().root, f->Path)) copy->V.insert_or_assign("file_path", *rel);
  }
  auto r = cfg.SharedAckDB ? reader::New(f, cfg.SharedAckDB, copy, cfg.Annotations, cfg.Reader)
                           : reader::New(f, cfg.AckDB, copy, cfg.Annotations, cfg.Reader);
  pipeline::PipelineBuilder b = cfg.PipelineBuilder->SetInput(r).Rename("file-" + f->Path);
  if (cfg.Clock) b = b.WithClock(*cfg.Clock);
  auto p = b.Build();
  if (!p) {
    log.Error().Printf("failed to construct pipe. {}", p.error().Message());
    return std::unexpected(
        core::Error::Wrap(fmt::format("dir: build the pipeline of {}: {}", f->Path, p.error().Message()), p.error()));
  }
  return watcherInput{f, std::move(r), std::shared_ptr<pipeline::Pipeline>(std::move(*p))};
}

core::Result<void> Watcher::onAdded(const std::shared_ptr<file::File>& f) {
  {
    std::lock_guard lock(mu);
    if (detached) return std::unexpected(errClosing);
    // One reader per file: while the drain of the file under any name
    // still reads it, a reader under another name (a folder exchanged, a
    // second hard link) waits, and then goes on from the drain's position.
    if (std::any_of(removals.begin(), removals.end(), [&](const auto& r) {
          return r.first.Dev == f->ID.Dev && r.first.Inode == f->ID.Inode;
        })) {
      return std::unexpected(errDraining);
    }
    if (building == 0) built = core::Signal();
    ++building;
  }
  // The build counts until this call ends, or until what it left to a
  // check has.
  std::shared_ptr<void> stillBuilding(nullptr, [self = shared_from_this()](void*) {
    std::lock_guard lock(self->mu);
    if (--self->building == 0) self->built.Close();
  });

  log.Info().Printf("added file {}", f->Path);
  auto in = newInput(f);
  if (!in) return std::unexpected(in.error());
  bool added = false;
  std::optional<core::WallTime> by;
  {
    std::lock_guard lock(mu);
    if (!detached) {
      inputs.insert_or_assign(f->ID, *in);
      added = true;
      by = drainBy;
    }
  }
  if (added) {
    // A stop's deadline brought forward before this file was found holds
    // for its drain as well.
    if (by) pipeline::AdvanceDrainDeadlineOf(*in->pipeline, *by);
    return core::Ok();
  }
  // The close began while the input was being built. Whether the file is
  // gone from under its name may take long to learn (a stuck filesystem):
  // the watcher takes the file over, and goes on once it knows.
  checkThen(kBoundedCheck, false, [f] { return f->Gone(); },
            [self = shared_from_this(), f, in = *in, stillBuilding](bool gone) {
              if (gone) {
                std::shared_ptr<removal> r;
                {
                  std::lock_guard lock(self->mu);
                  r = self->trackRemovalLocked(f->ID);
                }
                self->log.Info().Printf(
                    "{} was added as the watcher closed and is gone from under its name; reading it on", f->Path);
                self->startDrain(in, r);
                return;
              }
              auto closed = [self, f](const core::Result<void>& c) {
                if (!c) self->log.Debug().Printf("failed to close the pipeline of {}. {}", f->Path, c.error().Message());
                if (auto fc = f->Close(); !fc)
                  self->log.Debug().Printf("failed to close the file '{}'. {}", f->Path, fc.error().Message());
              };
              auto* a = dynamic_cast<pipeline::AsyncStreamCloser*>(in.pipeline.get());
              if (a == nullptr || !pipeline::ReadPoolUsable()) return closed(in.pipeline->Close());
              a->BeginClose(pipeline::CloseKind::kClose, {}, [closed, keep = in.pipeline](core::Result<void> c) {
                closed(c);
              });
            });
  return std::unexpected(errTaken);
}

core::Result<void> Watcher::onRemoved(const std::shared_ptr<file::File>& f) {
  log.Info().Printf("removed file {}", f->Path);
  std::optional<watcherInput> in;
  std::shared_ptr<removal> r;
  bool draining = false;
  std::shared_ptr<detachedInput> d;
  {
    std::lock_guard lock(mu);
    if (auto it = inputs.find(f->ID); it != inputs.end()) {
      in = std::move(it->second);
      inputs.erase(it);
      r = trackRemovalLocked(f->ID);
    }
    draining = removals.contains(f->ID);
    if (auto it = detachedInputs.find(f->ID); it != detachedInputs.end()) d = it->second;
  }
  if (in) {
    log.Info().Printf("closing file {} after eof", f->Path);
    startDrain(std::move(*in), r);
    return core::Ok();
  }
  if (draining) return core::Ok();
  if (d) {
    d->done.Wait();
    bool handed;
    {
      std::lock_guard lock(mu);
      handed = d->handed;
      d->handed = true;
      if (d->cut && !handed) r = trackRemovalLocked(f->ID);
    }
    if (handed) return core::Ok();
    if (r) {
      log.Info().Printf("{} is gone from under its name after a close cut it short; reading it on", f->Path);
      startDrain(watcherInput{f, nullptr, nullptr}, r);
      return core::Ok();
    }
  }
  if (auto c = f->Close(); !c) log.Warn().Printf("failed to close the file '{}'. {}", f->Path, c.error().Message());
  return core::Ok();
}

// ---- removals and their drains ------------------------------------------------------

std::shared_ptr<Watcher::removal> Watcher::trackRemovalLocked(const db::FileID& id) {
  if (removals.empty()) removed = core::Signal();
  auto r = std::make_shared<removal>();
  removals.insert_or_assign(id, r);
  cfg.AckDB->Hold(id);
  return r;
}

void Watcher::untrackRemoval(const db::FileID& id, const std::shared_ptr<removal>& r) {
  cfg.AckDB->Release(id);
  std::lock_guard lock(mu);
  r->done.Close();
  if (auto it = removals.find(id); it != removals.end() && it->second == r) {
    removals.erase(it);
    if (removals.empty()) removed.Close();
  }
}

struct Watcher::drainOp {
  watcherInput in;
  std::shared_ptr<removal> r;
  std::shared_ptr<file::File> f;
  core::Duration delay = kFirstRetry;
  int attempt = 1;
};

void Watcher::post(std::function<void()> fn) { pipeline::PostReadCall(std::move(fn)); }

void Watcher::postAfter(core::Duration d, std::function<void()> fn) {
  clock.Schedule(core::SteadyAfter(clock.Steady(), d),
                 [fn = std::move(fn)]() mutable { pipeline::PostReadCall(std::move(fn)); });
}

void Watcher::startDrain(watcherInput in, std::shared_ptr<removal> r) {
  if (!pipeline::ReadPoolUsable()) {
    core::RunDetachedOrHere("a removed file's drain",
                            [self = shared_from_this(), in = std::move(in), r = std::move(r)]() mutable {
                              self->drainRemoved(std::move(in), std::move(r));
                            });
    return;
  }
  // A drain waits for its output, which may be stalled for long: it holds
  // no thread meanwhile, however many files are removed.
  auto op = std::make_shared<drainOp>();
  op->f = in.file;
  op->in = std::move(in);
  op->r = std::move(r);
  post([self = shared_from_this(), op] {
    if (!op->in.pipeline) {
      self->drainRebuild(op, true);
      return;
    }
    self->drainBegin(op);
  });
}

void Watcher::drainBegin(const std::shared_ptr<drainOp>& op) {
  const bool untilAcked = dynamic_cast<pipeline::StreamCloserUntilAcked*>(op->in.pipeline.get()) != nullptr;
  auto done = [self = shared_from_this(), op](core::Result<void> res) {
    self->post([self, op, res = std::move(res)] { self->drainEnded(op, res); });
  };
  if (auto* a = dynamic_cast<pipeline::AsyncStreamCloser*>(op->in.pipeline.get())) {
    a->BeginClose(untilAcked ? pipeline::CloseKind::kDrainUntilAcked : pipeline::CloseKind::kDrain, {},
                  std::move(done));
    return;
  }
  // Every pipeline built here can; another one waits on a thread of its
  // own.
  core::RunDetachedOrHere("a removed file's drain", [op, untilAcked, done = std::move(done)] {
    done(untilAcked ? dynamic_cast<pipeline::StreamCloserUntilAcked&>(*op->in.pipeline).DrainAndCloseUntilAcked()
                    : op->in.pipeline->DrainAndClose());
  });
}

void Watcher::drainEnded(const std::shared_ptr<drainOp>& op, core::Result<void> res) {
  const std::shared_ptr<file::File>& f = op->f;
  if (res) {
    log.Info().Printf("file {} closed after eof", f->Path);
    forgetIfGone(op->in);
    drainFinish(op);
    return;
  }
  if (!core::Is(res.error(), pipeline::ErrDrainIncomplete)) {
    log.Error().Printf("failed to close pipeline. {}", res.error().Message());
    drainFinish(op);
    return;
  }
  if (stopping.load()) {
    // Nobody reads the file after this process: what its drain gave back
    // is gone with it.
    tellLostAtStop(op->r, f->Path,
                   fmt::format("draining {} did not complete before the watcher stopped; the file is gone. {}",
                               f->Path, res.error().Message()));
    drainFinish(op);
    return;
  }
  log.Warn().Printf(
      "draining {} did not complete (attempt {}); reading it again from the acknowledged position in {}. {}", f->Path,
      op->attempt, core::text::FormatDuration(op->delay), res.error().Message());
  const core::Duration d = op->delay;
  op->delay = doubled(op->delay);
  ++op->attempt;
  // The pipeline that ended goes now, not with the next one.
  op->in.pipeline.reset();
  op->in.input.reset();
  postAfter(d, [self = shared_from_this(), op] { self->drainRebuild(op, false); });
}

void Watcher::drainRebuild(const std::shared_ptr<drainOp>& op, bool countAttempts) {
  const std::shared_ptr<file::File>& f = op->f;
  if (stopping.load()) {
    tellLostAtStop(op->r, f->Path,
                   fmt::format("{} was not read again before the watcher stopped; the file is gone", f->Path));
    drainFinish(op);
    return;
  }
  auto built = newInput(f);
  if (built) {
    op->in = std::move(*built);
    drainBegin(op);
    return;
  }
  log.Warn().Printf("cannot read {} again yet, trying again in {}. {}", f->Path, core::text::FormatDuration(op->delay),
                    built.error().Message());
  const core::Duration d = op->delay;
  op->delay = doubled(op->delay);
  if (countAttempts) ++op->attempt;
  postAfter(d, [self = shared_from_this(), op, countAttempts] { self->drainRebuild(op, countAttempts); });
}

void Watcher::OwnerToldLoss() { ownerToldLoss.store(true); }

void Watcher::tellLostAtStop(const std::shared_ptr<removal>& r, const std::string& path, const std::string& why) {
  {
    std::lock_guard lock(mu);
    if (std::exchange(r->toldLost, true)) return;
  }
  if (ownerToldLoss.load()) {
    // Told once already, as the loss of the whole unit that read it.
    log.Debug().Printf("{}; its loss was told with its unit's", why);
    return;
  }
  if (LostAtStopReports().Admit()) log.Warn().Printf("{}{}", why, pipeline::loss::Input("removed_at_stop", path));
}

void Watcher::drainFinish(const std::shared_ptr<drainOp>& op) {
  const std::shared_ptr<file::File> f = op->f;
  op->in = {};
  if (auto c = f->Close(); !c) log.Warn().Printf("failed to close the file '{}'. {}", f->Path, c.error().Message());
  untrackRemoval(f->ID, op->r);
}

void Watcher::forgetIfGone(const watcherInput& in) {
  // Its inode is free once the file is closed, and the next file made in
  // the folder may get it: with the same first bytes it would resume at
  // this file's position. A file still linked (moved out of the selection)
  // keeps its position.
  if (!in.input || !in.file->Unlinked()) return;
  if (auto r = in.input->Forget(); !r) {
    log.Warn().Printf("cannot drop the saved position of {}, which is gone. {}", in.file->Path, r.error().Message());
  }
}

void Watcher::sleep(core::Duration d) { clock.SleepFor(d, ctx); }

void Watcher::drainRemoved(watcherInput in, std::shared_ptr<removal> r) {
  core::Duration delay = kFirstRetry;
  int attempt = 1;
  const std::shared_ptr<file::File> f = in.file;
  auto rebuild = [&](bool countAttempts) {
    while (true) {
      auto built = newInput(f);
      if (built) {
        in = std::move(*built);
        return;
      }
      log.Warn().Printf("cannot read {} again yet, trying again in {}. {}", f->Path, core::text::FormatDuration(delay),
                        built.error().Message());
      sleep(delay);
      delay = doubled(delay);
      if (countAttempts) ++attempt;
    }
  };
  if (!in.pipeline) rebuild(true);
  while (true) {
    core::Result<void> res;
    if (auto* untilAcked = dynamic_cast<pipeline::StreamCloserUntilAcked*>(in.pipeline.get())) {
      res = untilAcked->DrainAndCloseUntilAcked();
    } else {
      res = in.pipeline->DrainAndClose();
    }
    if (res) {
      log.Info().Printf("file {} closed after eof", f->Path);
      forgetIfGone(in);
      break;
    }
    if (core::Is(res.error(), pipeline::ErrDrainIncomplete)) {
      log.Warn().Printf(
          "draining {} did not complete (attempt {}); reading it again from the acknowledged position in {}. {}",
          f->Path, attempt, core::text::FormatDuration(delay), res.error().Message());
      sleep(delay);
      delay = doubled(delay);
      rebuild(false);
      ++attempt;
      continue;
    }
    log.Error().Printf("failed to close pipeline. {}", res.error().Message());
    break;
  }
  if (auto c = f->Close(); !c) log.Warn().Printf("failed to close the file '{}'. {}", f->Path, c.error().Message());
  untrackRemoval(f->ID, r);
}

// ---- close ------------------------------------------------------------------------

core::Result<void> Watcher::Close() { return pipeline::CloseAndWait(*this, pipeline::CloseKind::kClose, {}); }
core::Result<void> Watcher::DrainAndClose() {
  return pipeline::CloseAndWait(*this, pipeline::CloseKind::kDrain, {});
}
core::Result<void> Watcher::DrainAndCloseUntilAcked() {
  return pipeline::CloseAndWait(*this, pipeline::CloseKind::kDrainUntilAcked, {});
}
core::Result<void> Watcher::DrainAndCloseWithTimeout(core::WallTime deadline) {
  return pipeline::CloseAndWait(*this, pipeline::CloseKind::kDrainWithTimeout, deadline);
}

void Watcher::raise(int r) {
  int32_t cur = rank.load();
  while (cur < r && !rank.compare_exchange_weak(cur, r)) {
  }
}

bool Watcher::waitSignal(const core::Signal& s, core::SteadyTime limit) {
  if (limit == core::kForever) {
    s.Wait();
    return true;
  }
  const core::Duration left = std::max<core::Duration>(limit - clock.Steady(), core::Duration::zero());
  return core::WaitAny({s}, ctx, left) == 0;
}

bool Watcher::within(core::Duration d, bool def, std::function<bool()> check) {
  struct answer {
    core::Signal ready;
    std::atomic<bool> value{false};
  };
  auto a = std::make_shared<answer>();
  pipeline::watcher::runProbe([a, check = std::move(check)] {
    a->value.store(probe(check));
    a->ready.Close();
  });
  if (core::WaitAny({a->ready}, ctx, d) == 0) return a->value.load();
  return def;
}

void Watcher::checkThen(core::Duration d, bool def, std::function<bool()> check, std::function<void(bool)> then) {
  if (!pipeline::ReadPoolUsable()) {
    // A forked child: the caller is a thread of its own, and there are
    // neither the pool nor the clock's timers to go on with.
    then(within(d, def, std::move(check)));
    return;
  }
  struct answer {
    std::atomic<bool> given{false};
    uint64_t timer = 0;
  };
  auto a = std::make_shared<answer>();
  // The first of the answer and the bound goes on, on the read pool.
  auto give = std::make_shared<std::function<void(bool)>>(
      [self = shared_from_this(), a, then = std::move(then)](bool v) {
        if (a->given.exchange(true)) return;
        self->post([then, v] { then(v); });
      });
  a->timer = clock.Schedule(core::SteadyAfter(clock.Steady(), d), [give, def] { (*give)(def); });
  pipeline::watcher::runProbe([self = shared_from_this(), a, give, check = std::move(check)] {
    const bool v = probe(check);
    // The bound's timer (and what it holds) goes with the answer.
    self->clock.Unschedule(a->timer);
    (*give)(v);
  });
}

struct Watcher::closeOp {
  bool drain = false;
  std::optional<core::WallTime> deadline;
  bool untilAcked = false;
  core::SteadyTime steadyNow{};
  core::SteadyTime limit{};
  std::function<void(core::Result<void>)> done;
  // The inputs taken at the close, each closed once.
  std::unordered_map<db::FileID, watcherInput> taken;
};

void Watcher::whenClosed(std::optional<core::Signal> s, core::SteadyTime limit, std::function<void(bool)> fn,
                         bool cuttable) {
  if (!s || s->Closed()) {
    fn(true);
    return;
  }
  if ((limit != core::kForever && limit <= clock.Steady()) || (cuttable && drainCut.Closed())) {
    fn(false);
    return;
  }
  if (!pipeline::ReadPoolUsable()) {
    // A forked child: neither the pool nor the real clock's timers.
    core::RunDetachedOrHere("a wait for a close",
                            [self = shared_from_this(), s = *s, limit, fn = std::move(fn)] { fn(self->waitSignal(s, limit)); });
    return;
  }
  // Whichever comes first runs fn; the other finds it ran.
  struct race {
    std::mutex mu;  // guards what follows
    bool fired = false;
    uint64_t timer = 0;
    core::Registration reg;
    core::Registration cutReg;
  };
  auto r = std::make_shared<race>();
  // The first to fire ends the others: the signals' callbacks hold the
  // watcher, and go with the wait.
  auto fire = [self = shared_from_this(), r, fn = std::move(fn)](bool ok) {
    uint64_t timer;
    core::Registration reg;
    core::Registration cutReg;
    {
      std::lock_guard lock(r->mu);
      if (std::exchange(r->fired, true)) return;
      timer = std::exchange(r->timer, 0);
      reg = std::move(r->reg);
      cutReg = std::move(r->cutReg);
    }
    if (timer != 0) self->clock.Unschedule(timer);
    reg.Stop();
    cutReg.Stop();
    self->post([fn, ok] { fn(ok); });
  };
  if (limit != core::kForever) {
    const uint64_t id = clock.Schedule(limit, [fire] { fire(false); });
    std::lock_guard lock(r->mu);
    if (!r->fired) r->timer = id;
  }
  // Each runs fire at once when its signal closed meanwhile; one kept after
  // the wait fired is ended here.
  auto keep = [r](core::Registration reg, core::Registration race::*slot) {
    {
      std::lock_guard lock(r->mu);
      if (!r->fired) {
        (*r).*slot = std::move(reg);
        return;
      }
    }
    reg.Stop();
  };
  keep(s->OnClose([fire] { fire(true); }), &race::reg);
  if (cuttable) keep(drainCut.OnClose([fire] { fire(false); }), &race::cutReg);
}

void Watcher::BeginClose(pipeline::CloseKind kind, core::WallTime deadline,
                         std::function<void(core::Result<void>)> done) {
  bool expected = false;
  if (!closed.compare_exchange_strong(expected, true)) {
    done(pipeline::AlreadyClosed());
    return;
  }
  auto op = std::make_shared<closeOp>();
  op->done = std::move(done);
  op->drain = kind != pipeline::CloseKind::kClose;
  op->untilAcked = kind == pipeline::CloseKind::kDrainUntilAcked;
  if (kind == pipeline::CloseKind::kDrainWithTimeout) op->deadline = deadline;
  std::optional<core::WallTime> by;
  {
    std::lock_guard lock(mu);
    by = drainBy;
  }
  // A deadline brought forward before the close holds for it too.
  if (op->drain && by && (!op->deadline || *by < *op->deadline)) op->deadline = by;
  if (!op->drain) stopping.store(true);
  chClose.Close();
  if (pooled) pooled->stop();
  const core::WallTime wallNow = clock.Now();
  op->steadyNow = clock.Steady();
  if (op->drain && cfg.MaxHoldAfterClose) {
    const core::WallTime cap = wallNow + *cfg.MaxHoldAfterClose;
    if (!op->deadline || cap < *op->deadline) op->deadline = cap;
  }
  if (op->drain) {
    op->limit = op->deadline ? core::SteadyAfter(op->steadyNow, *op->deadline - wallNow) : core::kForever;
  } else {
    op->limit = core::SteadyAfter(op->steadyNow, cfg.HardCloseMonitorGrace);
  }
  whenClosed(monitorDone, op->limit, [self = shared_from_this(), op](bool) { self->closeTakeInputs(op); }, op->drain);
}

void Watcher::closeTakeInputs(const std::shared_ptr<closeOp>& op) {
  const bool drain = op->drain;
  std::vector<std::pair<db::FileID, std::shared_ptr<detachedInput>>> marks;
  bool monitorStopped;
  {
    std::lock_guard lock(mu);
    op->taken.swap(inputs);
    detached = true;
    for (const auto& [id, in] : op->taken) closingPipelines.push_back(in.pipeline);
    monitorStopped = monitorExited;
    for (const auto& [id, in] : op->taken) {
      auto d = std::make_shared<detachedInput>();
      detachedInputs.insert_or_assign(id, d);
      marks.emplace_back(id, d);
    }
  }
  log.Debug().Printf("closing, drain = {}", drain);
  if (monitorStopped) {
    if (drain && walker_->lastWalkIncomplete()) {
      log.Warn().Printf(
          "the last walk of {} did not see everything (a directory could not be read, a file could not be opened, or "
          "files past the cap were left unread): the drain is incomplete",
          walker_->selection().root);
      raise(3);
    }
  } else {
    log.Warn().Printf("the directory monitor did not stop in time; closing the {} files it was tracking without it",
                      op->taken.size());
    if (drain) raise(4);
  }

  // Every taken file's close at once, none holding a thread while it waits
  // (pipeline::AsyncStreamCloser); what follows each runs on the read pool.
  // The part of this task holds the step until every close was begun.
  auto left = std::make_shared<core::Countdown>(1, [self = shared_from_this(), op] { self->closeAfterInputs(op); });
  auto countDown = [left] { left->Done(); };
  for (const auto& [id, d] : marks) {
    left->Add();
    const watcherInput& in = op->taken.at(id);
    auto* a = dynamic_cast<pipeline::AsyncStreamCloser*>(in.pipeline.get());
    if (a == nullptr || !pipeline::ReadPoolUsable()) {
      core::RunDetachedOrHere("a file's close", [self = shared_from_this(), id = id, in, d = d, op, countDown] {
        self->closeTaken(id, in, d, op->drain, op->deadline, op->untilAcked, countDown);
      });
      continue;
    }
    const pipeline::CloseKind kind = takenCloseKind(in, drain, op->deadline, op->untilAcked);
    a->BeginClose(kind, op->deadline.value_or(core::WallTime{}),
                  [self = shared_from_this(), id = id, in, d = d, drain, countDown](core::Result<void> res) {
                    self->post([self, id, in, d, drain, countDown, res = std::move(res)] {
                      self->takenClosed(id, in, d, drain, res, countDown);
                    });
                  });
  }
  countDown();
}

void Watcher::closeAfterInputs(const std::shared_ptr<closeOp>& op) {
  op->taken.clear();
  std::optional<core::Signal> building_;
  {
    std::lock_guard lock(mu);
    if (building > 0) building_ = built;
  }
  whenClosed(
      building_, op->limit,
      [self = shared_from_this(), op](bool ok) {
    if (!ok) {
      self->log.Warn().Printf("a file is still being added; it will be closed as soon as it is");
      if (op->drain) self->raise(4);
    }
    std::optional<core::Signal> removing;
    {
      std::lock_guard lock(self->mu);
      if (!self->removals.empty()) removing = self->removed;
    }
    self->whenClosed(
        removing, op->limit,
        [self, op](bool ok) {
          if (!ok) {
            if (self->stopping.load()) {
              self->log.Info().Printf(
                  "a file that is gone is still being drained behind the output; the close does not wait for it: "
                  "its drain ends when the output has taken the rest, and what the output gives back instead is "
                  "given up and told");
            } else {
              self->log.Info().Printf(
                  "a file that is gone is still being drained behind the output; the close does not wait for it: "
                  "its drain ends when the output has taken the rest");
            }
            if (op->drain) self->raise(1);
          }
          self->closeEnd(op);
        },
        op->drain);
      },
      op->drain);
}

void Watcher::AdvanceDrainDeadline(core::WallTime by) {
  std::vector<std::shared_ptr<pipeline::Pipeline>> pipelines;
  {
    std::lock_guard lock(mu);
    if (drainBy && *drainBy <= by) return;
    drainBy = by;
    for (const auto& [id, in] : inputs) pipelines.push_back(in.pipeline);
    pipelines.insert(pipelines.end(), closingPipelines.begin(), closingPipelines.end());
  }
  log.Debug().Printf("the drains of {} now end by {}", walker_->selection().root, formatDeadline(by));
  for (const auto& p : pipelines) pipeline::AdvanceDrainDeadlineOf(*p, by);
  cutDrainsAt(by);
}

void Watcher::cutDrainsAt(core::WallTime by) {
  auto cut = [self = shared_from_this()] {
    // Past the deadline nobody drains a removed file again: what its drain
    // leaves is told lost as it ends behind the output.
    self->stopping.store(true);
    self->drainsLetGo.store(true);
    self->drainCut.Close();
    self->post([self] { self->finish(); });
  };
  const core::Duration left = by - clock.Now();
  if (left <= core::Duration::zero()) {
    cut();
    return;
  }
  // A forked child has no timers of the clock: its close keeps its bounds.
  if (!pipeline::ReadPoolUsable()) return;
  clock.Schedule(core::SteadyAfter(clock.Steady(), left), std::move(cut));
}

void Watcher::closeEnd(const std::shared_ptr<closeOp>& op) {
  pipelinesClosed.Close();
  bool allFinished;
  {
    std::lock_guard lock(mu);
    allFinished = monitorExited && removals.empty();
  }
  if (allFinished && !finished.exchange(true)) {
    walker_->closeAll();
    done.Close();
  } else {
    if (!op->drain && pipeline::ReadPoolUsable()) {
      // A stop waits for the drains of removed files at most until its
      // deadline (10 s without one, or the grace when longer): what comes
      // after the watchers (the outputs' close) is what ends a drain parked
      // at a stalled output, and each tells its loss as it ends.
      core::Duration wait = kStopDrainsWait;
      if (auto stop = pipeline::StopDeadline())
        wait = std::max<core::Duration>(*stop - clock.Now(), core::Duration::zero());
      const core::SteadyTime letGo =
          core::SteadyAfter(op->steadyNow, std::max<core::Duration>(cfg.HardCloseMonitorGrace, wait));
      clock.Schedule(letGo, [self = shared_from_this()] {
        self->drainsLetGo.store(true);
        self->post([self] { self->finish(); });
      });
    }
    finish();
  }
  core::Result<void> res;
  switch (rank.load()) {
    case 0: res = core::Ok(); break;
    case 1: res = std::unexpected(pipeline::ErrDrainReadingOn); break;
    case 2: res = std::unexpected(pipeline::ErrDrainAcksNotSettled); break;
    case 3: res = std::unexpected(pipeline::ErrDrainReadFailed); break;
    default: res = std::unexpected(pipeline::ErrDrainCutByDeadline); break;
  }
  auto done = std::move(op->done);
  done(std::move(res));
}

pipeline::CloseKind Watcher::takenCloseKind(const watcherInput& in, bool drain, std::optional<core::WallTime> deadline,
                                            bool untilAcked) {
  const std::string& path = in.file->Path;
  if (!drain) return pipeline::CloseKind::kClose;
  if (deadline && dynamic_cast<pipeline::StreamCloserWithTimeout*>(in.pipeline.get()) != nullptr) {
    log.Debug().Printf("draining pipeline and closing {} with timeout at {}", path, formatDeadline(*deadline));
    return pipeline::CloseKind::kDrainWithTimeout;
  }
  if (untilAcked && dynamic_cast<pipeline::StreamCloserUntilAcked*>(in.pipeline.get()) != nullptr) {
    log.Debug().Printf("draining pipeline and closing {}, waiting for every acknowledgement", path);
    return pipeline::CloseKind::kDrainUntilAcked;
  }
  log.Debug().Printf("draining pipeline and closing {}", path);
  return pipeline::CloseKind::kDrain;
}

void Watcher::closeTaken(const db::FileID& id, const watcherInput& in, const std::shared_ptr<detachedInput>& d,
                         bool drain, std::optional<core::WallTime> deadline, bool untilAcked,
                         std::function<void()> after) {
  core::Result<void> res;
  switch (takenCloseKind(in, drain, deadline, untilAcked)) {
    case pipeline::CloseKind::kClose:
      res = in.pipeline->Close();
      break;
    case pipeline::CloseKind::kDrainWithTimeout:
      res = dynamic_cast<pipeline::StreamCloserWithTimeout&>(*in.pipeline).DrainAndCloseWithTimeout(*deadline);
      break;
    case pipeline::CloseKind::kDrainUntilAcked:
      res = dynamic_cast<pipeline::StreamCloserUntilAcked&>(*in.pipeline).DrainAndCloseUntilAcked();
      break;
    case pipeline::CloseKind::kDrain:
      res = in.pipeline->DrainAndClose();
      break;
  }
  takenClosed(id, in, d, drain, res, std::move(after));
}

void Watcher::takenClosed(const db::FileID& id, const watcherInput& in, const std::shared_ptr<detachedInput>& d,
                          bool drain, const core::Result<void>& res, std::function<void()> after) {
  const std::string& path = in.file->Path;
  const bool incompleteDrain = !res && core::Is(res.error(), pipeline::ErrDrainIncomplete);
  if (!res) {
    if (incompleteDrain) {
      log.Debug().Printf("draining {} did not complete. {}", path, res.error().Message());
    } else {
      log.Warn().Printf("failed to close file input {}. {}", path, res.error().Message());
    }
  }
  const bool cutShort = !drain || incompleteDrain;
  auto settle = [self = shared_from_this(), id, in, d, drain, res, after = std::move(after)](bool stoppedShort,
                                                                                            bool gone) {
    self->takenSettled(id, in, d, drain, res, stoppedShort, gone);
    after();
  };
  if (!cutShort) return settle(false, false);
  auto r = in.input;
  auto stoppedShort = [self = shared_from_this(), f = in.file, settle](bool shortOfEnd) {
    if (!shortOfEnd) return settle(false, false);
    self->checkThen(kBoundedCheck, false, [f] { return f->Gone(); }, [settle](bool gone) { settle(true, gone); });
  };
  if (!r) return stoppedShort(true);
  checkThen(kBoundedCheck, true, [r] { return r->StoppedShort(); }, stoppedShort);
}

void Watcher::takenSettled(const db::FileID& id, const watcherInput& in, const std::shared_ptr<detachedInput>& d,
                           bool drain, const core::Result<void>& res, bool stoppedShort, bool gone) {
  const std::string& path = in.file->Path;
  const bool incompleteDrain = !res && core::Is(res.error(), pipeline::ErrDrainIncomplete);
  std::shared_ptr<removal> r;
  {
    std::lock_guard lock(mu);
    d->cut = stoppedShort;
    if (gone && !d->handed) {
      d->handed = true;
      r = trackRemovalLocked(id);
    }
  }
  if (r) {
    log.Info().Printf("{} is gone from under its name; its close was cut short, so it is read on", path);
    startDrain(watcherInput{in.file, nullptr, nullptr}, r);
  }
  if (drain) {
    if (gone) {
      raise(1);
    } else if (incompleteDrain) {
      raise(drainRankOf(res.error()));
    }
  }
  d->done.Close();
}

void Watcher::finish() {
  std::optional<core::Signal> wait;
  if (!monitorDone.Closed()) {
    wait = monitorDone;
  } else if (!pipelinesClosed.Closed()) {
    wait = pipelinesClosed;
  } else if (!(stopping.load() && drainsLetGo.load())) {
    std::lock_guard lock(mu);
    if (!removals.empty()) wait = removed;
  }
  if (wait) {
    if (!pipeline::ReadPoolUsable()) {
      auto started = core::StartDetached("the watcher's end", [self = shared_from_this(), s = *wait] {
        s.Wait();
        self->finish();
      });
      if (started) return;
      // No thread: the finish runs on whichever thread closes the signal.
      core::Registration reg = wait->OnClose([self = shared_from_this()] { self->finish(); });
      std::lock_guard lock(mu);
      finishRegs.push_back(std::move(reg));
      return;
    }
    core::Registration reg = wait->OnClose([self = shared_from_this()] { self->post([self] { self->finish(); }); });
    std::lock_guard lock(mu);
    finishRegs.push_back(std::move(reg));
    return;
  }
  if (finished.exchange(true)) return;
  // After a close without drain, drains of removed files still under way
  // (behind a stalled output) end on their own, and close their files.
  walker_->closeAll([this](const db::FileID& id) {
    std::lock_guard lock(mu);
    return removals.contains(id);
  });
  done.Close();
}

}  // namespace quorvand::pipeline::input::file::dir

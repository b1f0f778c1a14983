// Building one unit: the source claim, a build slot, the factory's build,
// the outcome, the drain of a finite unit, and the earlier runs of its key
// read first, each by a reader of its own.
#include "core/text/text.h"
#include "pipeline/watcher/engine.h"

namespace quorvand::pipeline::watcher {

// The claim is taken before the build slot, so a unit whose source is held elsewhere returns
// without using up a slot. Each return before a handler exists gives the claim back; after that
// the returned state carries it. A unit without a Source runs with a null claim.
std::pair<statePtr, buildOutcome> engine::buildUnit(const entryPtr& e, const std::string& factory, const Unit& u,
                                                    const core::Signal& cancel, const buildOptions& o,
                                                    bool closeLater) {
  const std::string name = unitName(factory, u.Key, e);
  std::shared_ptr<ownerToken> claim;
  if (!u.Source.empty()) {
    std::string resource = factory;
    // The zero byte keeps the two parts apart: without it, factory "ab" with source "c" and
    // factory "a" with source "bc" would claim the same resource.
    resource.push_back('\0');
    resource += u.Source;
    if (o.wait) {
      // Another object's unit may hold it until that object's transition,
      // perhaps queued behind this one, closes it: no thread waits for
      // that. The step ends, and the release of the claim in the way takes
      // this object's transition up again, which builds the unit then.
      core::Signal freed;
      claim = owners_.tryAcquire(resource, e->key, &freed);
      if (!claim) {
        if (o.shutdownAware)
          if (auto s = untilShutdown(); s && s->Closed()) return {nullptr, buildOutcome::abandoned};
        {
          std::lock_guard lock(mu_);
          e->ownerFreed.push_back(freed);
          e->waitedFor.insert(resource);
        }
        log_.Debug().Printf("{} waits for the previous owner of {}", name, u.Source);
        return {nullptr, buildOutcome::waitsForOwner};
      }
      bool waited;
      {
        std::lock_guard lock(mu_);
        // erase returns how many entries it removed, so a hand-off is counted once, by the attempt
        // that gets the claim after an earlier one had to give up.
        waited = e->waitedFor.erase(resource) > 0;
      }
      if (waited) {
        m_.handoffWaits->Increment();
        log_.Debug().Printf("{} waited for the previous owner of {}", name, u.Source);
      }
    } else {
      claim = owners_.tryAcquire(resource, e->key);
      if (!claim) {
        log_.Debug().Printf("{}: {} is held by another object, later", name, u.Source);
        return {nullptr, buildOutcome::heldElsewhere};
      }
    }
  }
  if (!acquireBuildSlot(cancel, o.shutdownAware)) {
    watcher::release(claim);
    return {nullptr, buildOutcome::abandoned};
  }
  // The object may have changed while this waited for a slot. Both the slot and the claim have to
  // go back here.
  if (!o.shutdownAware && isDirty(e)) {
    releaseBuildSlot();
    watcher::release(claim);
    return {nullptr, buildOutcome::abandoned};
  }

  log_.Debug().Printf("building {}", name);
  auto act = activity_.begin();
  auto started = clock().Steady();
  // Taken only now, since the returns above must leave the logs where they are.
  std::vector<pipeline::OpenLog> logs = take(o.takeFrom.get());
  core::Result<std::shared_ptr<Handler>> built = std::shared_ptr<Handler>();
  if (!logs.empty() && u.BuildHanded) {
    // The build keeps its own descriptors of what it keeps; ours close.
    built = u.BuildHanded(logs);
    pipeline::CloseLogs(logs);
  } else {
    pipeline::CloseLogs(logs);
    built = u.Build();
  }
  activity_.end(act);
  // The slot covers the build alone; closing or draining a finite unit below does not hold up
  // other builds.
  releaseBuildSlot();
  m_.transitions.WithLabels({"build"})->Observe(clock().Steady() - started);

  auto idleState = [&] {
    watcher::release(claim);
    auto st = std::make_shared<unitState>();
    st->unit = u;
    setIdle(factory, *st, true);
    return st;
  };
  if (!built) {
    // Tested before the warning: a unit that is gone for good ends as idle, which buildRun records
    // like a built one, and not as failed.
    if (goneForGood(e, u, o.goneIsFinal)) {
      log_.Debug().Printf("nothing to run for {}: {} is gone with the object it belonged to", name,
                          u.GoneWhenAbsent);
      return {idleState(), buildOutcome::idle};
    }
    if (failedBuilds_.Admit()) log_.Warn().Printf("failed to build {}. {}", name, built.error().Message());
    watcher::release(claim);
    return {nullptr, buildOutcome::failed};
  }
  if (!*built) {
    log_.Debug().Printf("{} has nothing to run", name);
    return {idleState(), buildOutcome::idle};
  }

  m_.live.WithLabels({factory})->Increment();
  auto st = std::make_shared<unitState>();
  st->unit = u;
  st->handler = std::move(*built);
  // From here on the state owns the claim, so the returns below don't release it.
  st->owner = std::move(claim);
  st->ranEvidence = u.GoneWhenAbsent;
  if (!u.Finite) return {st, buildOutcome::built};

  if (o.readAsLast)
    if (auto* lr = dynamic_cast<pipeline::LastReader*>(st->handler.get())) lr->ReadAsLast();
  // The callback holds its own reference to the bequest, which may therefore outlive the options
  // passed in.
  if (!o.run.empty())
    if (auto* rl = dynamic_cast<pipeline::RunLeaver*>(st->handler.get()))
      rl->LeaveRun(o.run, [b = o.giveTo](std::vector<pipeline::OpenLog> given) { give(b.get(), std::move(given)); });
  if (closeLater) return {st, buildOutcome::built};
  if (closeUnit(e, factory, u.Key, *st, o.mode)) return {owe(factory, st), buildOutcome::built};
  setDrained(factory, *st, true);
  return {st, buildOutcome::built};
}

// An earlier run that could not be finished stops this unit from being built. Only waitsForOwner
// is passed on as it is; heldElsewhere, for example, comes back as abandoned.
std::pair<statePtr, buildOutcome> engine::buildRun(const entryPtr& e, const std::string& factory, keyRuns* runs,
                                                   const core::Signal& cancel, const Unit& u, const buildOptions& o) {
  if (auto before = readBefore(e, factory, u.Key, runs, nullptr, cancel, u, o); before != buildOutcome::built)
    return {nullptr, before == buildOutcome::waitsForOwner ? before : buildOutcome::abandoned};
  auto r = buildUnit(e, factory, u, cancel, o);
  if (r.second == buildOutcome::built || r.second == buildOutcome::idle) builtOf(runs, u);
  return r;
}

// Returns built when nothing stands in the way of the unit any more, even if there were no earlier
// runs or some of them failed.
buildOutcome engine::readBefore(const entryPtr& e, const std::string& factory, const std::string& key, keyRuns* runs,
                        const std::shared_ptr<bequest>& giveInto, const core::Signal& cancel, const Unit& u,
                        const buildOptions& o) {
  buildOptions earlier;
  earlier.wait = o.wait;
  earlier.mode = o.mode;
  earlier.shutdownAware = o.shutdownAware;
  if (giveInto && ownRun(u)) {
    // The last earlier run leaves its open logs to this unit.
    earlier.run = u.reads();
    earlier.giveTo = giveInto;
  }
  for (const Unit& r : aheadOf(runs, u)) {
    Unit r2 = r;
    r2.Key = key + " (" + core::text::Quote(r.reads()) + ")";
    r2.Finite = true;
    // With the unit's own Source, buildUnit claims the same resource for the earlier run as it
    // later does for the unit.
    r2.Source = u.Source;
    log_.Debug().Printf("{}/{} for {} reads another run first, by its own reader: {}", factory, key, e->key, r2.Key);
    auto [st, out] = buildUnit(e, factory, r2, cancel, earlier);
    // A run that fails to build is skipped without being recorded as read ahead, and doesn't keep
    // the later ones from being read.
    if (out == buildOutcome::failed) continue;
    if (out == buildOutcome::abandoned || out == buildOutcome::heldElsewhere || out == buildOutcome::waitsForOwner)
      return out;
    std::optional<core::Signal> pending;
    if (st) {
      closeUnit(e, factory, r2.Key, *st, closeMode::drain);
      pending = st->pending;
    }
    if (out == buildOutcome::idle) continue;
    runs->readAhead(r);
    // Each reader's pending close is awaited before the next run is built, which keeps the runs in
    // order.
    if (!await(pending, cancel, o.shutdownAware)) return buildOutcome::abandoned;
  }
  return buildOutcome::built;
}

bool engine::goneForGood(const entryPtr& e, const Unit& u, bool goneIsFinal) {
  if (u.GoneWhenAbsent.empty()) return false;
  // If both flags are set, absence counts even for an object still desired; otherwise a desired
  // object's missing path remains a build failure.
  if (!(goneIsFinal && u.AbsentIsFinal)) {
    std::lock_guard lock(mu_);
    if (e->desired) return false;
  }
  auto gone = PathGone(u.GoneWhenAbsent);
  // A path check that itself fails counts as not gone, so the caller reports the build as failed.
  return gone.has_value() && *gone;
}

}  // namespace quorvand::pipeline::watcher

// The closing half of the engine: closing and draining handlers, owed
// drains and their repays, the closing plan of an object that went or of a
// watcher that closes, the final state's units, and the loss reports.
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/loss/loss.h"
#include "pipeline/watcher/engine.h"
#include "pipeline/watcher/plan.h"

namespace quorvand::pipeline::watcher {

namespace {

// The drain's own reason, among the four the engine tells apart.
std::optional<core::Error> drainCause(const core::Error& err) {
  for (const auto* c : {&pipeline::ErrDrainCutByDeadline, &pipeline::ErrDrainReadFailed,
                        &pipeline::ErrDrainAcksNotSettled, &pipeline::ErrDrainReadingOn})
    if (core::Is(err, *c)) return *c;
  return std::nullopt;
}

// Whether the tail a drain left can be lost: acknowledgements that had not
// settled, and a source reading on, still deliver what they left.
bool lossy(const std::optional<core::Error>& err) {
  if (!err) return false;
  return !core::Is(*err, pipeline::ErrDrainAcksNotSettled) && !core::Is(*err, pipeline::ErrDrainReadingOn);
}

void closeHandedLogs(const std::shared_ptr<bequest>& b) {
  auto logs = take(b.get());
  pipeline::CloseLogs(logs);
}

}  // namespace

void engine::setDrained(const std::string& factory, unitState& st, bool v) {
  if (st.drained == v) return;
  st.drained = v;
  auto* g = m_.drained.WithLabels({factory});
  v ? g->Increment() : g->Decrement();
}

void engine::setOwed(const std::string& factory, unitState& st, bool v) {
  if (st.owed == v) return;
  st.owed = v;
  auto* g = m_.owed.WithLabels({factory});
  v ? g->Increment() : g->Decrement();
}

void engine::setIdle(const std::string& factory, unitState& st, bool v) {
  if (st.idle == v) return;
  st.idle = v;
  auto* g = m_.idle.WithLabels({factory});
  v ? g->Increment() : g->Decrement();
}

engine::closeStart engine::startClose(const std::string& name, const std::shared_ptr<Handler>& h, closeMode mode) {
  closeStart c;
  c.act = activity_.begin();
  c.started = clock().Steady();
  if (mode == closeMode::plain) {
    std::optional<core::WallTime> stopBy;
    {
      std::lock_guard lock(mu_);
      if (closing_) stopBy = shutdownBy_;
    }
    // A close of the stop waits for the output no longer than the stop's
    // deadline, however late in the stop it began (its object's transition
    // may have waited for a thread): the next process reads on from the
    // acknowledged position.
    if (stopBy && *stopBy != core::WallTime{}) pipeline::AdvanceDrainDeadlineOf(*h, *stopBy);
    log_.Debug().Printf("closing {}", name);
    return c;
  }
  core::WallTime deadline = clock().Now() + conf_.DrainTimeout;
  std::optional<core::WallTime> stopBy;
  {
    std::lock_guard lock(mu_);
    if (mode == closeMode::shutdownDrain) {
      deadline = shutdownBy_;
      if (closing_) stopBy = shutdownBy_;
    } else if (closing_) {
      // A drain begun during the stop ends within the stop's bound.
      deadline = std::min(deadline, shutdownBy_);
      stopBy = shutdownBy_;
    } else {
      // One begun before is brought forward by the stop (see close).
      std::lock_guard drains(drainingMu_);
      c.drainId = ++drainingNext_;
      draining_.emplace(c.drainId, h);
    }
  }
  // The stop's deadline holds for the whole drain, the wait for the
  // output's acknowledgements after the reading included: otherwise that
  // wait comes on top of the deadline, and the stop takes twice its bound.
  if (stopBy && *stopBy != core::WallTime{}) pipeline::AdvanceDrainDeadlineOf(*h, *stopBy);
  log_.Debug().Printf("draining {}", name);
  if (deadline == core::WallTime{}) {
    c.kind = dynamic_cast<pipeline::StreamCloserUntilAcked*>(h.get()) ? pipeline::CloseKind::kDrainUntilAcked
                                                                        : pipeline::CloseKind::kDrain;
  } else {
    c.kind = pipeline::CloseKind::kDrainWithTimeout;
    c.deadline = deadline;
  }
  return c;
}

std::optional<core::Error> engine::closeHandler(const entryPtr& e, const std::string& factory,
                                                const std::string& name, const std::shared_ptr<Handler>& hp,
                                                closeMode mode, bool& told) {
  const closeStart c = startClose(name, hp, mode);
  Handler& h = *hp;
  core::Result<void> r;
  switch (c.kind) {
    case pipeline::CloseKind::kClose:
      r = h.Close();
      break;
    case pipeline::CloseKind::kDrain:
      r = h.DrainAndClose();
      break;
    case pipeline::CloseKind::kDrainUntilAcked:
      r = dynamic_cast<pipeline::StreamCloserUntilAcked&>(h).DrainAndCloseUntilAcked();
      break;
    case pipeline::CloseKind::kDrainWithTimeout:
      r = h.DrainAndCloseWithTimeout(c.deadline);
      break;
  }
  return closeOutcome(e, factory, name, mode, c, r, told);
}

std::optional<core::Error> engine::closeOutcome(const entryPtr& e, const std::string& factory,
                                                const std::string& name, closeMode mode, const closeStart& c,
                                                const core::Result<void>& r, bool& told) {
  activity_.end(c.act);
  if (c.drainId != 0) {
    std::lock_guard lock(drainingMu_);
    draining_.erase(c.drainId);
  }
  m_.transitions.WithLabels({mode == closeMode::plain ? "close" : "drain"})->Observe(clock().Steady() - c.started);
  if (r) return std::nullopt;
  const core::Error& err = r.error();
  if (mode == closeMode::plain || !core::Is(err, pipeline::ErrDrainIncomplete)) {
    log_.Warn().Printf("failed to close {}. {}", name, err.Message());
    return std::nullopt;
  }
  auto cause = drainCause(err);
  const bool readingOn = cause && core::Is(*cause, pipeline::ErrDrainReadingOn);
  // A deleted object's unit: no later process observes the object, so what
  // the drain left is read again only by this process (a retry while its
  // source lasts, or a drain of the stop). At the stop, a drain of the stop
  // itself or one cut at the stop's deadline has no time left: its tail is
  // given up here, told and counted. Otherwise it is told as lost only
  // once that is certain (its source gone, or the stop come first).
  bool gone = false, atStop = false, lost = false;
  if (!readingOn) {
    std::lock_guard lock(mu_);
    gone = e->desired == nullptr;
    atStop = gone && closing_;
    lost = atStop && (mode == closeMode::shutdownDrain ||
                      (cause && core::Is(*cause, pipeline::ErrDrainCutByDeadline) && c.deadline >= shutdownBy_));
  }
  if (gone) {
    // What happened, then what becomes of what it left.
    std::string what = "did not complete";
    const bool settling = cause && core::Is(*cause, pipeline::ErrDrainAcksNotSettled);
    if (cause && core::Is(*cause, pipeline::ErrDrainCutByDeadline)) {
      what = "did not finish within its deadline";
    } else if (cause && core::Is(*cause, pipeline::ErrDrainReadFailed)) {
      what = "stopped on a read error";
    } else if (settling) {
      what = "read its source to the end, but the output had not acknowledged all of it in time";
    }
    const std::string detail =
        cause && (core::Is(*cause, pipeline::ErrDrainCutByDeadline) || settling) ? std::string() : ". " + err.Message();
    if (lost) {
      const std::string tag = countLoss(kTailUnread, factory);
      told = true;
      if (tailsGivenUp_.Admit())
        log_.Warn().Printf("draining {} {}; its object is gone, so what it left unacknowledged is not read again{}{}",
                           name, what, detail, tag);
    } else {
      const char* next = atStop ? "is drained once more within the stop if its deadline leaves time, and given up "
                                  "(and told) otherwise"
                                : "is drained once more from the acknowledged position by a retry while its source "
                                  "lasts, and told as lost if the source or this process goes first";
      // An output that is merely slow reaches the settle window too.
      (settling ? log_.Info() : log_.Warn())
          .Printf("draining {} {}; its object is gone, so what it left unacknowledged {}{}", name, what, next, detail);
    }
    return cause ? cause : std::optional<core::Error>(err);
  }
  if (!cause) {
    log_.Warn().Printf(
        "draining {} did not complete; what it left unacknowledged is read again from the acknowledged position. {}",
        name, err.Message());
    return err;
  }
  if (core::Is(*cause, pipeline::ErrDrainCutByDeadline)) {
    log_.Warn().Printf(
        "draining {} did not finish within its deadline; what it left unacknowledged is read again from the "
        "acknowledged position",
        name);
  } else if (core::Is(*cause, pipeline::ErrDrainReadFailed)) {
    log_.Warn().Printf(
        "draining {} stopped on a read error; what it left unacknowledged is read again from the acknowledged "
        "position. {}",
        name, err.Message());
  } else if (core::Is(*cause, pipeline::ErrDrainAcksNotSettled)) {
    log_.Info().Printf(
        "draining {} read its source to the end, but the output had not acknowledged all of it within the settle "
        "window (which a stalled output and a merely slow one both reach); the unacknowledged tail is read again "
        "from the acknowledged position",
        name);
  } else {
    log_.Debug().Printf(
        "draining {} returned early: its source is gone and the descriptors it holds open are reading on; the unit "
        "is rebuilt to settle what that leaves",
        name);
  }
  return cause;
}

bool engine::closeUnit(const entryPtr& e, const std::string& factory, const std::string& key, unitState& st,
                       closeMode mode) {
  std::optional<core::Error> cause;
  bool told = false;
  if (st.handler) cause = closeHandler(e, factory, unitName(factory, key, e), st.handler, mode, told);
  if (told) {
    st.tailTold = true;
    lossToldToHandler(st);
  }
  return closeTail(factory, st, cause);
}

void engine::beginCloseUnit(const entryPtr& e, const std::string& factory, const std::string& key,
                            const statePtr& st, closeMode mode, std::function<void(bool)> then) {
  if (!st->handler) {
    then(closeTail(factory, *st, std::nullopt));
    return;
  }
  std::string name = unitName(factory, key, e);
  const closeStart c = startClose(name, st->handler, mode);
  // No thread waits for the close: its end runs the rest. That rest only
  // records and hands on (it never waits), so it runs where the close
  // ended; what follows a unit's close in its object's transition is
  // posted onto the task set by `then`'s caller.
  BeginCloseOf(st->handler, c.kind, c.deadline,
               [this, e, factory, st, mode, c, name = std::move(name), then = std::move(then)](core::Result<void> r) {
                 bool told = false;
                 auto cause = closeOutcome(e, factory, name, mode, c, r, told);
                 if (told) {
                   st->tailTold = true;
                   lossToldToHandler(*st);
                 }
                 then(closeTail(factory, *st, cause));
               });
}

bool engine::closeTail(const std::string& factory, unitState& st, const std::optional<core::Error>& cause) {
  bool incomplete = false;
  // Kept until its background reading ended: a handler that goes takes
  // that reading (and its Done) with it.
  std::shared_ptr<Handler> closed;
  if (st.handler) {
    st.cause = cause;
    if (st.cause) {
      m_.drainsCut.WithLabels({factory})->Increment();
      incomplete = true;
    }
    st.pending = closedSignal();
    if (auto* dh = dynamic_cast<DoneHandler*>(st.handler.get())) st.pending = dh->Done();
    st.closedHandler = st.handler;
    closed = std::move(st.handler);
    st.handler.reset();
    m_.live.WithLabels({factory})->Decrement();
  } else if (st.drained) {
    setDrained(factory, st, false);
  } else if (st.owed) {
    setOwed(factory, st, false);
  } else if (st.idle) {
    setIdle(factory, st, false);
  }
  std::shared_ptr<ownerToken> token = std::move(st.owner);
  st.owner.reset();
  if (st.pending.SameAs(closedSignal()) || st.pending.Closed()) {
    // A reading on that ended already tells at once what it delivered.
    if (closed) {
      auto* d = dynamic_cast<DoneHandler*>(closed.get());
      st.readOnDelivered = std::make_shared<std::atomic<bool>>(d != nullptr && d->DeliveredAll());
    }
    watcher::release(token);
    return incomplete;
  }
  // The handler still reads in the background: its source stays owned
  // (even against this object's own successors) until that has ended.
  watcher::retire(token);
  core::Signal old = st.pending;
  core::Signal released;
  st.pending = released;
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  st.readOnDelivered = delivered;
  runOn_.Add(1);
  // No thread waits for the end of that reading: its end releases the
  // source itself. The handler goes on a thread of the set, as its end may
  // come from a thread of its own that its destruction joins.
  std::lock_guard lock(readingOnMu_);
  const uint64_t id = ++readingOnNext_;
  core::Registration reg = old.OnClose([this, id, token, released, closed, delivered]() mutable {
    // Told before the release: whoever sees the source let go sees this.
    auto* d = dynamic_cast<DoneHandler*>(closed.get());
    delivered->store(d != nullptr && d->DeliveredAll());
    // Not on a task: at a stop every thread of the set may be waiting for
    // this release.
    watcher::release(token);
    token.reset();
    released.Close();
    // Moved out: the signal may keep this callback after it ran, and the
    // handler owns the signal.
    tasks_.spawn([this, id, closed = std::move(closed)]() mutable {
      closed.reset();
      core::Registration done;
      {
        std::lock_guard lock(readingOnMu_);
        if (auto it = readingOn_.find(id); it != readingOn_.end()) {
          done = std::move(it->second);
          readingOn_.erase(it);
        }
      }
      runOn_.Done();
    });
  });
  readingOn_.emplace(id, std::move(reg));
  return incomplete;
}

statePtr engine::release(const entryPtr& e, const std::string& factory, const std::string& key,
                         const statePtr& st) {
  if (closeUnit(e, factory, key, *st, closeMode::drain)) return owe(factory, st);
  return nullptr;
}

statePtr engine::owe(const std::string& factory, const statePtr& st) {
  if (!st || st->unit.Ephemeral) return nullptr;
  setOwed(factory, *st, true);
  return st;
}

bool engine::owedInstead(const std::string& factory, unitState& st) {
  st.awaiting = false;
  if (st.unit.Ephemeral) return false;
  setOwed(factory, st, true);
  return true;
}

std::pair<statePtr, core::Signal> engine::repay(const entryPtr& e, const std::string& factory,
                                                const std::string& key, const statePtr& st, bool keepRunning,
                                                const core::Signal& wake, const buildOptions& o) {
  // Only this try tells whether it waits for another object's unit.
  st->ownerBusy = false;
  // Outside a stop the previous handler's end is not waited for here: the
  // unit stays owed, and that end (or the retry timer) retries it.
  if (!o.shutdownAware && !st->pending.Closed()) return {st, st->pending};
  if (!await(st->pending, wake, o.shutdownAware)) return {st, st->pending};
  // A stop whose deadline has passed builds nothing more: the drain would
  // have no time left, and would only hold the stop up.
  if (o.shutdownAware)
    if (auto s = untilShutdown(); s && s->Closed()) return {st, st->pending};
  Unit u = st->unit;
  if (!keepRunning) u.Finite = true;
  std::shared_ptr<bequest> b;
  if ((o.readAsLast || !o.run.empty()) && u.BuildHanded && ownRun(u)) b = std::make_shared<bequest>(parent_);
  keyRuns* runs = e->runs.runsOf(factory, key);
  // A retry that finds its source held by another object's unit is not one
  // yet: it comes again once that unit let go.
  auto tried = [&](buildOutcome out) {
    st->ownerBusy = out == buildOutcome::waitsForOwner;
    if (!st->ownerBusy) m_.drainRetries.WithLabels({factory})->Increment();
  };
  const buildOutcome before = readBefore(e, factory, key, runs, b, wake, u, o);
  if (before != buildOutcome::built) {
    tried(before);
    closeHandedLogs(b);
    handedUnread(e, factory, *st, tookDeleted(b.get()));
    return {st, st->pending};
  }
  buildOptions opts = o;
  opts.takeFrom = b;
  if (!st->ranEvidence.empty() && st->ranEvidence == u.GoneWhenAbsent) opts.goneIsFinal = true;
  auto [ns, out] = buildUnit(e, factory, u, wake, opts);
  tried(out);
  if (ns) {
    ns->followedBy = st->followedBy;
    // One retry at the end of a reading on per unit: a rebuilt unit that
    // reads on again waits for the interval.
    ns->retriedAtReadOnEnd = st->retriedAtReadOnEnd;
  }
  switch (out) {
    case buildOutcome::failed:
      st->failedBuilds++;
      handedUnread(e, factory, *st, tookDeleted(b.get()));
      return {st, st->pending};
    case buildOutcome::abandoned:
    case buildOutcome::heldElsewhere:
    case buildOutcome::waitsForOwner:
      closeHandedLogs(b);
      handedUnread(e, factory, *st, tookDeleted(b.get()));
      return {st, st->pending};
    case buildOutcome::idle:
      settled(e, factory, key, *st);
      [[fallthrough]];
    case buildOutcome::built:
      break;
  }
  builtOf(runs, u);
  setOwed(factory, *st, false);
  if (!ns) return {nullptr, closedSignal()};
  if (!keepRunning && (ns->drained || ns->idle)) {
    closeUnit(e, factory, key, *ns, o.mode);
    return {nullptr, ns->pending};
  }
  return {ns, ns->pending};
}

std::string engine::countLoss(const char* reason, const std::string& factory) {
  if (std::string_view(reason) == kTailUnread) {
    m_.tailsUnread.WithLabels({factory})->Increment();
  } else {
    m_.unitsUnread.WithLabels({factory})->Increment();
  }
  return loss::Input(reason, factory);
}

void engine::settled(const entryPtr& e, const std::string& factory, const std::string& key, const unitState& st) {
  const std::string name = unitName(factory, key, e);
  if (st.unread) {
    std::string subject = st.unit.GoneWhenAbsent.empty() ? "its source" : st.unit.GoneWhenAbsent;
    bool desired;
    {
      std::lock_guard lock(mu_);
      desired = e->desired != nullptr;
    }
    std::string tag = countLoss(kUnitUnread, factory);
    if (desired) {
      log_.Warn().Printf("{} was never read: {} was gone before its reader was built{}", name, subject, tag);
    } else if (unread_.Admit()) {
      log_.Warn().Printf(
          "{} was never read: its object was deleted before it was built, and {} was gone by the time it was{}", name,
          subject, tag);
    }
    return;
  }
  if (lossy(st.cause)) {
    log_.Warn().Printf(
        "{} has nothing left to run: its source is gone, and the tail its drain left unread was not read again by "
        "anyone. {}{}",
        name, st.cause->Message(), countLoss(kTailUnread, factory));
    lossToldToHandler(st);
    return;
  }
  if (st.cause && core::Is(*st.cause, pipeline::ErrDrainAcksNotSettled)) {
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = closing_ && e->desired == nullptr;
    }
    if (stopping) {
      // What the output still held of it is given up with the output at this
      // stop, and no later process reads a deleted object's source.
      const std::string tag = countLoss(kTailUnread, factory);
      if (tailsGivenUp_.Admit())
        log_.Warn().Printf(
            "{} has nothing left to run at shutdown: its source and its object are gone, so what its drain left "
            "unacknowledged is not read again{}",
            name, tag);
      lossToldToHandler(st);
      return;
    }
  }
  log_.Debug().Printf("{} has nothing left to run: its source is gone, and what its drain left was delivered", name);
}

void engine::handedUnread(const entryPtr& e, const std::string& factory, unitState& st, bool deleted) {
  if (!deleted) return;
  log_.Warn().Printf(
      "{}/{} for {}: the logs of its run the runtime deleted, held open by the reader of the run before and handed "
      "over, are let go of unread: its reader was not built in time{}",
      factory, st.unit.Key, e->key, countLoss(kUnitUnread, factory));
  st.unread = false;
}

void engine::owedAtShutdown(const entryPtr& e, const std::string& factory, const std::string& key,
                            const unitState& st) {
  if (st.unread) {
    // Told as every unit never read is: counted, and a flood of them (a
    // stop in a burst of deletions) held to a few lines and a summary.
    const std::string tag = countLoss(kUnitUnread, factory);
    if (unread_.Admit())
      log_.Warn().Printf("{}/{} for {} was never read, and at shutdown still is not; its object is gone, so nothing "
                         "will read it{}",
                         factory, key, e->key, tag);
  } else if (objectGone(e) && deliveredByReadingOn(st)) {
    log_.Debug().Printf("{}/{} for {} still owes a drain at shutdown, but its source is gone and its reading on "
                        "delivered all it read: nothing of it is lost",
                        factory, key, e->key);
  } else if (objectGone(e)) {
    // Nothing observes a deleted object after this process: what its
    // drain left is given up here, and counted.
    tailGivenUp(st, [&](const std::string& tag) {
      log_.Warn().Printf("{}/{} for {} still owes a drain at shutdown; its object is gone, so what it left "
                         "unacknowledged is not read again{}",
                         factory, key, e->key, tag);
    }, factory);
  } else {
    log_.Warn().Printf("{}/{} for {} still owes a drain at shutdown; what it left unacknowledged is read again only "
                       "if the next process observes the object",
                       factory, key, e->key);
  }
}

bool engine::deliveredByReadingOn(const unitState& st) {
  if (!st.cause || !core::Is(*st.cause, pipeline::ErrDrainReadingOn)) return false;
  if (st.readOnDelivered && st.readOnDelivered->load()) return true;
  // Its reading has not ended yet (at the stop's deadline, say): it may
  // have delivered all it read, with only the write of its positions
  // waiting for a disk that hangs.
  std::shared_ptr<Handler> h = st.handler ? st.handler : st.closedHandler.lock();
  auto* d = dynamic_cast<DoneHandler*>(h.get());
  return d != nullptr && d->DeliveredAll();
}

void engine::tailGivenUp(const unitState& st, const std::function<void(const std::string& tag)>& warn,
                         const std::string& factory) {
  // Nothing is lost of a unit whose reading on delivered all it read (an
  // empty log, say, whose folder went first).
  if (st.tailTold || deliveredByReadingOn(st)) return;
  const std::string tag = countLoss(kTailUnread, factory);
  if (tailsGivenUp_.Admit()) warn(tag);
  lossToldToHandler(st);
}

void engine::lossToldToHandler(const unitState& st) {
  std::shared_ptr<Handler> h = st.handler ? st.handler : st.closedHandler.lock();
  if (auto* t = dynamic_cast<pipeline::LossToldByOwner*>(h.get())) t->OwnerToldLoss();
}

bool engine::objectGone(const entryPtr& e) {
  std::lock_guard lock(mu_);
  return e->desired == nullptr;
}

std::map<std::string, std::vector<Unit>> engine::finalUnits(const entryPtr& e,
                                                            const std::shared_ptr<const Object>& final,
                                                            bool untrusted) {
  auto act = activity_.begin();
  std::map<std::string, std::vector<Unit>> out;
  for (const auto& factory : conf_.Factories) {
    const std::string fname = factory->Name();
    auto planned = factory->Plan(final);
    if (!planned) {
      log_.Warn().Printf("{} failed to plan the final state of {}; what it never read is not read. {}", fname, e->key,
                         planned.error().Message());
      continue;
    }
    auto plan = validPlan(conf_.Name, fname, e->key, std::move(*planned));
    unitTable& table = e->units[fname];
    for (auto& [k, planU] : plan) {
      Unit u = planU;
      if (!untrusted) e->runs.planRuns(fname, u);
      if (u.Ephemeral) continue;
      statePtr st;
      if (auto it = table.find(k); it != table.end()) st = it->second;
      bool readsOther = st && anotherRun(st->unit, u);
      bool restarted = st && st->drained && st->unit.Started != u.Started;
      if (st && !(readsOther || restarted || (st->idle && st->unit.Fingerprint != u.Fingerprint))) continue;
      if (!untrusted) {
        u.Finite = true;
        out[fname].push_back(std::move(u));
        continue;
      }
      if (st && !(readsOther || restarted)) continue;
      keyRuns* runs = e->runs.runsOf(fname, k);
      if (runs) {
        bool listed = false;
        for (const auto& r : runs->unread) listed = listed || r.reads() == u.reads();
        if (listed) continue;
      }
      const char* phrase = st ? "has a new run that was never read: its object was deleted before that run's reader "
                                "was built"
                              : "was never read: its object was deleted before it was built";
      const std::string tag = countLoss(kUnitUnread, fname);
      if (unread_.Admit())
        log_.Warn().Printf("{}/{} for {} {}, and how it was configured when it went is not known, so it is not read{}",
                           fname, k, e->key, phrase, tag);
      if (st) st->followedBy = u.reads();
      if (runs) runs->skip = u.reads();
    }
  }
  activity_.end(act);
  return out;
}

std::pair<buildOptions, statePtr> engine::finalStart(const Unit& u, bool fresh, bool closing,
                                                    std::shared_ptr<bequest>& b, const std::string& runTo) {
  buildOptions o = closing ? shutdownBuild() : withoutWaiting();
  o.readAsLast = runTo.empty();
  o.run = runTo;
  if (!b && u.BuildHanded && ownRun(u)) b = std::make_shared<bequest>(parent_);
  o.takeFrom = b;
  auto ns = std::make_shared<unitState>();
  ns->unit = u;
  ns->unread = fresh;
  ns->followedBy = runTo;
  return {o, ns};
}

statePtr engine::readFinal(const entryPtr& e, const std::string& factory, keyRuns* runs, bool fresh, bool closing,
                           const core::Signal& wake, std::shared_ptr<bequest> b, const Unit& u,
                           const std::string& runTo) {
  auto [o, ns] = finalStart(u, fresh, closing, b, runTo);

  statePtr rs;
  buildOutcome out = readBefore(e, factory, u.Key, runs, b, wake, u, o);
  if (out == buildOutcome::built) {
    std::tie(rs, out) = buildUnit(e, factory, u, wake, o);
    if (out == buildOutcome::built || out == buildOutcome::idle) builtOf(runs, u);
  } else if (out != buildOutcome::waitsForOwner) {
    out = buildOutcome::abandoned;
  }
  switch (out) {
    case buildOutcome::built:
      if (!rs) return nullptr;
      if (rs->drained) {
        closeUnit(e, factory, u.Key, *rs, o.mode);
        return nullptr;
      }
      rs->followedBy = runTo;
      return rs;
    case buildOutcome::idle:
      settled(e, factory, u.Key, *ns);
      closeUnit(e, factory, u.Key, *rs, o.mode);
      return nullptr;
    case buildOutcome::failed:
      ns->failedBuilds++;
      handedUnread(e, factory, *ns, tookDeleted(b.get()));
      return owe(factory, ns);
    case buildOutcome::waitsForOwner:
      ns->ownerBusy = true;
      break;
    case buildOutcome::abandoned:
    case buildOutcome::heldElsewhere:
      break;
  }
  closeHandedLogs(b);
  handedUnread(e, factory, *ns, tookDeleted(b.get()));
  return owe(factory, ns);
}

statePtr engine::runningClose(const entryPtr& e, const std::string& factory, const std::string& key,
                              const statePtr& st, const handoffPtr& h, bool gone, bool closing,
                              const std::shared_ptr<bequest>& b) {
  struct publisher {
    const handoffPtr& h;
    const statePtr& st;
    ~publisher() {
      if (h) h->publish(st->pending);
    }
  } pub{h, st};
  if (gone && st->followedBy.empty()) {
    if (auto* lr = dynamic_cast<pipeline::LastReader*>(st->handler.get())) lr->ReadAsLast();
  }
  if (gone && !st->followedBy.empty()) {
    if (auto* rl = dynamic_cast<pipeline::RunLeaver*>(st->handler.get()))
      rl->LeaveRun(st->followedBy, [b](std::vector<pipeline::OpenLog> logs) { give(b.get(), std::move(logs)); });
  }
  if (!closing) return release(e, factory, key, st);
  if (gone) {
    if (closeUnit(e, factory, key, *st, closeMode::shutdownDrain)) {
      core::Signal told;
      afterReadingOn(*st, [&] {
        notDrainedAtShutdown(e, factory, key, *st);
        told.Close();
      });
      told.Wait();
    }
    return nullptr;
  }
  // The next process continues from the acknowledged position.
  closeUnit(e, factory, key, *st, closeMode::plain);
  return nullptr;
}

void engine::afterReadingOn(const unitState& st, std::function<void()> fn) {
  const bool readsOn = st.cause && core::Is(*st.cause, pipeline::ErrDrainReadingOn);
  std::optional<core::Signal> stop = untilShutdown();
  if (!readsOn || st.pending.Closed() || !stop) {
    fn();
    return;
  }
  struct firstOf {
    std::atomic<bool> ran{false};
    std::function<void()> fn;
    core::Registration ended;
    core::Registration deadline;
  };
  auto f = std::make_shared<firstOf>();
  f->fn = std::move(fn);
  auto once = [f] {
    if (f->ran.exchange(true)) return;
    std::function<void()> run = std::move(f->fn);
    run();
  };
  // The record lives in the callbacks the two signals hold; the one that
  // has not fired runs as a no-op when its signal closes, or goes with it.
  f->ended = st.pending.OnClose(once);
  if (!f->ran.load()) f->deadline = stop->OnClose(once);
}

void engine::notDrainedAtShutdown(const entryPtr& e, const std::string& factory, const std::string& key,
                                  const unitState& st) {
  // Its object is gone: no later process reads it.
  tailGivenUp(st, [&](const std::string& tag) {
    log_.Warn().Printf("{}/{} for {} was not drained to its end at shutdown; its object is gone, so what it left "
                       "unacknowledged is not read again{}",
                       factory, key, e->key, tag);
  }, factory);
}

void engine::beginRunningClose(const entryPtr& e, const std::string& factory, const std::string& key,
                               const statePtr& st, const handoffPtr& h, bool gone, bool closing,
                               const std::shared_ptr<bequest>& b, std::function<void(statePtr)> then) {
  if (gone && st->followedBy.empty()) {
    if (auto* lr = dynamic_cast<pipeline::LastReader*>(st->handler.get())) lr->ReadAsLast();
  }
  if (gone && !st->followedBy.empty()) {
    if (auto* rl = dynamic_cast<pipeline::RunLeaver*>(st->handler.get()))
      rl->LeaveRun(st->followedBy, [b](std::vector<pipeline::OpenLog> logs) { give(b.get(), std::move(logs)); });
  }
  const closeMode mode = !closing ? closeMode::drain : gone ? closeMode::shutdownDrain : closeMode::plain;
  beginCloseUnit(e, factory, key, st, mode,
                 [this, e, factory, key, st, h, closing, gone, then = std::move(then)](bool incomplete) mutable {
                   statePtr r;
                   if (!closing && incomplete) r = owe(factory, st);
                   if (h) h->publish(st->pending);
                   if (!(closing && gone && incomplete)) {
                     then(std::move(r));
                     return;
                   }
                   // A drain that returned early to read on (the source went)
                   // may still deliver all it holds: an empty log whose folder
                   // went first has nothing to lose. What it left is judged
                   // once that reading ended, or at the stop's deadline; the
                   // transition, and so the stop's loss summary, waits for it.
                   afterReadingOn(*st, [this, e, factory, key, st, then = std::move(then)]() mutable {
                     notDrainedAtShutdown(e, factory, key, *st);
                     then(nullptr);
                   });
                 });
}

statePtr engine::settleOp(const entryPtr& e, const std::string& factory, const std::string& key,
                          const statePtr& st, const handoffList& snapshot, const handoffPtr& own, bool gone,
                          bool closing, const core::Signal& wake, const std::shared_ptr<bequest>& b) {
  core::Signal published = st->pending;
  struct publisher {
    const handoffPtr& h;
    core::Signal& s;
    ~publisher() {
      if (h) h->publish(s);
    }
  } pub{own, published};

  for (const auto& h : snapshot) {
    if (await(h->closed(), wake, closing) && await(h->pending(), wake, closing)) continue;
    if (!closing) return st;
    if (st->owed && gone) {
      tailGivenUp(*st, [&](const std::string& tag) {
        log_.Warn().Printf("{}/{} for {} still owes a drain at shutdown, behind a reader of {} that did not let go "
                           "in time; its object is gone, so what it left unacknowledged is not read again{}",
                           factory, key, e->key, st->unit.Source, tag);
      }, factory);
    } else if (st->owed) {
      log_.Warn().Printf("{}/{} for {} still owes a drain at shutdown, behind a reader of {} that did not let go in "
                         "time; what it left unacknowledged is read again only if the next process observes the object",
                         factory, key, e->key, st->unit.Source);
    }
    closeUnit(e, factory, key, *st, closeMode::plain);
    return nullptr;
  }
  buildOptions o = closing ? shutdownBuild() : withoutWaiting();
  o.readAsLast = gone && st->followedBy.empty();
  if (gone) o.run = st->followedBy;
  o.giveTo = b;
  if (closing && st->owed) {
    auto [ns, pending] = repay(e, factory, key, st, false, wake, o);
    published = pending;
    // Tried again as the unit in its way lets go, or told at the deadline.
    if (ns && ns->ownerBusy) return ns;
    if (ns) {
      owedAtShutdown(e, factory, key, *ns);
      closeUnit(e, factory, key, *ns, closeMode::plain);
    }
    return nullptr;
  }
  if (closing) {
    closeUnit(e, factory, key, *st, closeMode::plain);
    return nullptr;
  }
  if (st->owed) {
    auto [ns, pending] = repay(e, factory, key, st, false, wake, o);
    published = pending;
    return ns;
  }
  // Only clears the drained or idle flag.
  return release(e, factory, key, st);
}

statePtr engine::finalRead(const entryPtr& e, const std::string& factory, const Unit& u, const handoffList& snapshot,
                           const statePtr& predecessor, bool fresh, bool closing, const core::Signal& wake,
                           const std::shared_ptr<bequest>& b, const std::string& runTo, keyRuns* runs) {
  bool ok = true;
  for (const auto& h : snapshot) {
    ok = await(h->closed(), wake, closing) && await(h->pending(), wake, closing);
    if (!ok) break;
  }
  if (ok && predecessor) ok = await(predecessor->pending, wake, closing);
  statePtr result;
  if (!ok) {
    auto ns = std::make_shared<unitState>();
    ns->unit = u;
    ns->unread = fresh;
    result = owe(factory, ns);
    closeHandedLogs(b);
    handedUnread(e, factory, *ns, tookDeleted(b.get()));
  } else {
    result = readFinal(e, factory, runs, fresh, closing, wake, b, u, runTo);
  }
  if (closing && result && !result->ownerBusy) {
    // Nothing repays it after this process: reported once and let go.
    owedAtShutdown(e, factory, u.Key, *result);
    closeUnit(e, factory, u.Key, *result, closeMode::plain);
    return nullptr;
  }
  return result;
}

void engine::beginFinalRead(const entryPtr& e, const std::string& factory, const Unit& u, bool fresh,
                            bool closing, const core::Signal& wake, const std::shared_ptr<bequest>& given,
                            const std::string& runTo, keyRuns* runs, std::function<void(statePtr)> then) {
  // What finalRead does with readFinal's result when the watcher closes.
  auto finish = [this, e, factory, key = u.Key, closing](statePtr result) -> statePtr {
    if (closing && result && !result->ownerBusy) {
      // Nothing repays it after this process: reported once and let go.
      owedAtShutdown(e, factory, key, *result);
      closeUnit(e, factory, key, *result, closeMode::plain);
      return nullptr;
    }
    return result;
  };
  if (!aheadOf(runs, u).empty()) {
    // Earlier runs are read first, one after the other: that waits.
    then(finish(readFinal(e, factory, runs, fresh, closing, wake, given, u, runTo)));
    return;
  }
  std::shared_ptr<bequest> b = given;
  auto [o, ns] = finalStart(u, fresh, closing, b, runTo);

  auto [rs, out] = buildUnit(e, factory, u, wake, o, true);
  if (out == buildOutcome::built || out == buildOutcome::idle) builtOf(runs, u);
  switch (out) {
    case buildOutcome::built:
      if (!rs) {
        then(nullptr);
        return;
      }
      // The drain of the unit just built holds no thread while it waits.
      beginCloseUnit(e, factory, u.Key, rs, o.mode,
                     [this, e, factory, key = u.Key, rs, mode = o.mode, runTo, finish,
                      then = std::move(then)](bool incomplete) {
                       statePtr r;
                       if (incomplete) {
                         r = owe(factory, rs);
                       } else {
                         setDrained(factory, *rs, true);
                         // Only clears the flag: nothing runs any more.
                         closeUnit(e, factory, key, *rs, mode);
                       }
                       if (r) r->followedBy = runTo;
                       then(finish(std::move(r)));
                     });
      return;
    case buildOutcome::idle:
      settled(e, factory, u.Key, *ns);
      closeUnit(e, factory, u.Key, *rs, o.mode);
      then(finish(nullptr));
      return;
    case buildOutcome::failed:
      ns->failedBuilds++;
      handedUnread(e, factory, *ns, tookDeleted(b.get()));
      then(finish(owe(factory, ns)));
      return;
    case buildOutcome::waitsForOwner:
      ns->ownerBusy = true;
      break;
    case buildOutcome::abandoned:
    case buildOutcome::heldElsewhere:
      break;
  }
  closeHandedLogs(b);
  handedUnread(e, factory, *ns, tookDeleted(b.get()));
  then(finish(owe(factory, ns)));
}

std::vector<unitOp> engine::closeOps(const entryPtr& e, bool closing, bool gone,
                                     const std::shared_ptr<const Object>& final, bool finalUntrusted,
                                     const core::Signal& wake) {
  std::map<std::string, std::vector<Unit>> finals;
  if (gone && final) finals = finalUnits(e, final, finalUntrusted);
  std::vector<unitOp> all;
  for (const auto& factory : conf_.Factories) {
    const std::string fname = factory->Name();
    unitTable& table = e->units[fname];
    std::vector<Unit>& fl = finals[fname];
    std::map<std::string, statePtr> statesByKey;
    std::set<std::string> finalKeys;
    std::map<std::string, std::shared_ptr<bequest>> bequestByKey;
    std::map<const unitState*, std::shared_ptr<bequest>> bequestByState;
    std::map<std::string, handoffList> handoffs;
    std::map<std::string, std::string> runTo;
    std::map<std::string, keyRuns*> runsByKey;
    for (const auto& u : fl) finalKeys.insert(u.Key);

    // Final units against the current states.
    for (const auto& u : fl) {
      statePtr st;
      if (auto it = table.find(u.Key); it != table.end()) st = it->second;
      statesByKey[u.Key] = st;
      if (st && anotherRun(st->unit, u)) {
        setAside(e, fname, table, [&](const std::string& n) { return finalKeys.contains(n); }, u.Key, u.reads());
        if (st->unit.Source == u.Source && u.BuildHanded) {
          auto b = std::make_shared<bequest>(parent_);
          bequestByKey[u.Key] = b;
          bequestByState[st.get()] = b;
        }
      }
    }

    // Runs that were planned and never read.
    if (gone) {
      if (auto* records = e->runs.recordsOf(fname)) {
        for (auto& [rk, rec] : *records) {
          if (rec.key != rk || finalKeys.contains(rk) || rec.unread.empty()) continue;
          statePtr st;
          if (auto it = table.find(rk); it != table.end()) st = it->second;
          if (st && st->unit.reads() == rec.latest) continue;
          Unit lu = rec.unread.back();
          std::string newKey = rk + " (" + core::text::Quote(lu.reads()) + ")";
          if (table.contains(newKey)) continue;
          lu.Key = newKey;
          lu.Source = rec.source;
          lu.Finite = true;
          runsByKey[newKey] = &rec;
          fl.push_back(lu);
          finalKeys.insert(newKey);
          statesByKey[newKey] = st;
          runTo[newKey] = rec.skip;
          if (st && st->followedBy.empty()) {
            st->followedBy = lu.reads();
            if (st->unit.Source == lu.Source && lu.BuildHanded) {
              auto b = std::make_shared<bequest>(parent_);
              bequestByKey[newKey] = b;
              bequestByState[st.get()] = b;
            }
          }
        }
      }
    }

    auto bequestOf = [&](const unitState* st) -> std::shared_ptr<bequest> {
      auto it = bequestByState.find(st);
      return it == bequestByState.end() ? nullptr : it->second;
    };

    // Running units.
    for (const auto& [k, st] : table) {
      if (!st->handler) continue;
      handoffPtr h;
      if (!st->unit.Source.empty()) {
        h = std::make_shared<handoff>();
        handoffs[st->unit.Source].push_back(h);
      }
      auto b = bequestOf(st.get());
      all.push_back({fname, k,
                     [this, e, fname, k, st, h, gone, closing, b] {
                       return runningClose(e, fname, k, st, h, gone, closing, b);
                     },
                     [this, e, fname, k, st, h, gone, closing, b](std::function<void(statePtr)> then) {
                       beginRunningClose(e, fname, k, st, h, gone, closing, b, std::move(then));
                     }});
    }

    // Units that do not run.
    for (const auto& [k, st] : table) {
      if (st->handler) continue;
      if (st->awaiting && !owedInstead(fname, *st)) {
        all.push_back({fname, k, [this, e, fname, k, st] { return release(e, fname, k, st); }});
        continue;
      }
      const std::string& src = st->unit.Source;
      handoffList snapshot;
      if (!src.empty()) snapshot = handoffs[src];
      handoffPtr own;
      if (st->owed && !src.empty()) {
        own = std::make_shared<handoff>();
        handoffs[src].push_back(own);
      }
      auto b = bequestOf(st.get());
      all.push_back({fname, k, [this, e, fname, k, st, snapshot, own, gone, closing, wake, b] {
                       return settleOp(e, fname, k, st, snapshot, own, gone, closing, wake, b);
                     }});
    }

    // The units the final state still needs read.
    for (const auto& u : fl) {
      handoffList snapshot;
      if (!u.Source.empty()) snapshot = handoffs[u.Source];
      statePtr st = statesByKey[u.Key];
      bool fresh = !st || anotherRun(st->unit, u) || (st->drained && st->unit.Started != u.Started);
      statePtr predecessor = st && !u.Source.empty() && st->unit.Source == u.Source ? st : nullptr;
      std::shared_ptr<bequest> b;
      if (auto it = bequestByKey.find(u.Key); it != bequestByKey.end()) b = it->second;
      if (!b && u.OpenRun && u.BuildHanded && ownRun(u)) {
        // What was opened as the object went, now or later until the build.
        std::lock_guard lock(mu_);
        b = earlyBoxLocked(e, fname, u);
      }
      keyRuns* runs = runsByKey.contains(u.Key) ? runsByKey[u.Key] : e->runs.runsOf(fname, u.Key);
      std::string leave = runTo.contains(u.Key) ? runTo[u.Key] : std::string();
      unitOp op{fname, u.Key, [this, e, fname, u, snapshot, predecessor, fresh, closing, wake, b, leave, runs] {
                  return finalRead(e, fname, u, snapshot, predecessor, fresh, closing, wake, b, leave, runs);
                }};
      if (snapshot.empty() && !predecessor) {
        // Waits for no other unit: its drain is begun without a thread.
        op.begin = [this, e, fname, u, fresh, closing, wake, b, leave, runs](std::function<void(statePtr)> then) {
          beginFinalRead(e, fname, u, fresh, closing, wake, b, leave, runs, std::move(then));
        };
      }
      all.push_back(std::move(op));
    }
  }
  return all;
}

}  // namespace quorvand::pipeline::watcher

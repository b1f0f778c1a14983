// The transition loop of one entry and the planning of a still wanted
// object: which operation each unit gets, and the hand-offs that order the
// units of one source.
#include "core/text/text.h"
#include "pipeline/errors.h"
#include "pipeline/watcher/engine.h"
#include "pipeline/watcher/plan.h"

namespace quorvand::pipeline::watcher {

void engine::transition(const entryPtr& e) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closing_ && !sourceSettled_.Closed()) {
      // No deletion can arrive once the source has returned, or once the
      // close stopped waiting for it at the stop's deadline.
      lock.unlock();
      sourceSettled_.Wait();
      lock.lock();
    }
    auto desired = e->desired;
    if (desired && !closing_) e->taken = true;
    // What changed while the entry waited for its turn is taken now: its
    // builds go on (a deletion that came while it was queued no longer
    // abandons its final read).
    e->dirty = false;
    auto final = std::move(e->final);
    e->final.reset();
    bool untrusted = e->finalUntrusted;
    e->finalUntrusted = false;
    bool closing = closing_;
    core::Signal wake = e->wake;
    core::Timer retry = std::move(e->retry);
    std::vector<core::Registration> readOnEnds = std::move(e->readOnEnds);
    e->readOnEnds.clear();
    lock.unlock();
    // Destroyed outside the lock: a firing in progress takes it.
    retry.Stop();
    retry = core::Timer();
    readOnEnds.clear();

    auto s = reconcile(e, desired, final, untrusted, closing, wake);
    if (s) {
      // The closes still in flight hold no thread: the last to end resumes
      // the transition on the task set.
      if (!s->left.Done()) return;
      storeResults(e, *s);
    }
    switch (stepped(e, closing)) {
      case afterStep::again:
        break;
      case afterStep::ended:
        transitions_.Done();
        return;
      case afterStep::suspended:
        return;
    }
    lock.lock();
  }
}

void engine::stepEnded(const entryPtr& e, const std::shared_ptr<step>& s) {
  // Posted: what follows (owed drains, builds of the next step) may wait.
  tasks_.spawn([this, e, s] {
    storeResults(e, *s);
    switch (stepped(e, s->closing)) {
      case afterStep::again:
        transition(e);
        break;
      case afterStep::ended:
        transitions_.Done();
        break;
      case afterStep::suspended:
        break;
    }
  });
}

bool engine::atRest(const entry& e) {
  if (e.endedPlanFailed) return false;
  for (const auto& [f, k] : e.endedPlan) {
    auto table = e.units.find(f);
    if (table == e.units.end() || !table->second.contains(k)) return false;
  }
  for (const auto& [f, table] : e.units)
    for (const auto& [k, st] : table)
      if (st->handler || st->owed || st->awaiting || !(st->drained || st->idle)) return false;
  return true;
}

engine::afterStep engine::stepped(const entryPtr& e, bool closing) {
  // Every operation of the step has ended: the states hold still.
  std::vector<Watcher::UnitView> shown;
  for (const auto& [f, table] : e->units)
    for (const auto& [k, st] : table)
      shown.push_back({f, k, st->unit.Fingerprint, st->unit.reads(), st->handler != nullptr, st->drained, st->owed,
                       st->idle, st->awaiting, st->unread, st->failedBuilds});
  std::lock_guard lock(mu_);
  e->shown = std::move(shown);
  std::vector<core::Signal> freed = std::move(e->ownerFreed);
  e->ownerFreed.clear();
  if (e->dirty || (closing_ && !closing)) {
    e->dirty = false;
    return afterStep::again;
  }
  // An ended object is kept while its units read, and no longer: what it
  // left is read, so the entry and its states (the larger part of what the
  // watcher holds of, say, each of a node's thousands of finished pods)
  // go, and the closing step releases the states.
  if (!closing && e->desired && e->desired->Ended() && atRest(*e)) {
    log_.Debug().Printf("closing {}: it has ended, and its units have read all it left", e->key);
    e->desired.reset();
    m_.objects->Store(--wanted_);
    return afterStep::again;
  }
  // Units wait for sources other objects' units hold. Those units let go
  // in their own objects' transitions, which may be queued behind this
  // one: no thread waits for them. The first release retries the entry.
  if (closing && !freed.empty() && shutdownSignal_ && !shutdownSignal_->Closed()) {
    // At a stop the transition goes on (the stop waits for it) once one
    // of them let go, or at the stop's deadline, which tells what still
    // waits.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto resume = [this, e, once] {
      if (!once->exchange(true)) tasks_.spawn([this, e] { transition(e); });
    };
    for (const auto& s : freed) e->readOnEnds.push_back(s.OnClose(resume));
    e->readOnEnds.push_back(shutdownSignal_->OnClose(resume));
    return afterStep::suspended;
  }
  e->busy = false;
  // Takes the entry up again when `s` closes. Counted as a transition at
  // once, so that quiet() does not pass between the close and the retry it
  // posts.
  auto takeUpAgainAt = [this, w = std::weak_ptr<entry>(e)](const core::Signal& s, const char* why) {
    return s.OnClose([this, w, why] {
      transitions_.Add(1);
      tasks_.spawn([this, w, why] {
        takeUpAgain(w, why);
        transitions_.Done();
      });
    });
  };
  if (!closing) {
    for (const auto& s : freed) e->readOnEnds.push_back(takeUpAgainAt(s, "a source its units wait for was let go"));
  }
  std::vector<int> failed;
  // A unit whose source went while it drained reads on in the background
  // and owes only the settling of what that reading leaves: it is retried
  // as soon as that reading ends, not a retry interval later, so that the
  // entries of a burst of deleted pods do not stay for a minute.
  std::vector<core::Signal> readingOn;
  for (const auto& [f, table] : e->units)
    for (const auto& [k, st] : table) {
      if (!st->owed) continue;
      failed.push_back(st->failedBuilds);
      // Only while its reading runs, and once per unit (repay hands the
      // mark on to the rebuilt state): a retry that fails, or a rebuilt
      // unit that reads on again, is left to the interval.
      if (st->pending.Closed()) continue;
      const bool readOn = st->cause && core::Is(*st->cause, pipeline::ErrDrainReadingOn);
      if (readOn && !st->retriedAtReadOnEnd) {
        st->retriedAtReadOnEnd = true;
        readingOn.push_back(st->pending);
      } else if (!readOn) {
        // Its repay does not wait for its handler's end on a thread (a
        // burst of deleted units behind a stalled output would fill the
        // task set and keep new objects from being built): that end
        // retries it. Each transition registers anew.
        readingOn.push_back(st->pending);
      }
    }
  if (!failed.empty() && !closing_) {
    auto delay = retryDelay(failed, conf_.DrainRetryInterval, conf_.MaxDrainRetryInterval);
    std::weak_ptr<entry> w = e;
    static constexpr const char* kRetry = "retrying the drains it owes";
    e->retry = core::AfterFunc(delay, [this, w] { takeUpAgain(w, kRetry); }, clock());
    // Posted: a reading that ends meanwhile runs this at once, under the
    // lock held here.
    for (const auto& s : readingOn) e->readOnEnds.push_back(takeUpAgainAt(s, kRetry));
    if (!e->desired)
      log_.Debug().Printf("keeping {}: {} units owe a drain, retrying in {}", e->key, failed.size(),
                          core::text::FormatDuration(delay));
    return afterStep::ended;
  }
  if (!e->desired || closing) {
    if (auto it = entries_.find(e->key); it != entries_.end() && it->second == e) entries_.erase(it);
    log_.Debug().Printf("closed {}", e->key);
  }
  return afterStep::ended;
}

std::shared_ptr<engine::step> engine::reconcile(const entryPtr& e, const std::shared_ptr<const Object>& desired,
                                                const std::shared_ptr<const Object>& final, bool finalUntrusted,
                                                bool closing, const core::Signal& wake) {
  auto s = std::make_shared<step>();
  s->closing = closing;
  if (desired && !closing) {
    s->ops = planOps(e, desired, wake);
  } else {
    s->ops = closeOps(e, closing, !desired, desired ? nullptr : final, finalUntrusted, wake);
  }
  if (s->ops.empty()) return nullptr;
  auto& ops = s->ops;
  s->results.resize(ops.size());
  // Closes that hold no thread are begun first: they wait for nothing, and
  // the others may wait for their hand-offs.
  std::vector<size_t> waiting;
  for (size_t i = 0; i < ops.size(); ++i) {
    if (!ops[i].begin) {
      waiting.push_back(i);
      continue;
    }
    s->left.Add();
    ops[i].begin([this, e, s, i](statePtr r) {
      s->results[i] = std::move(r);
      if (s->left.Done()) stepEnded(e, s);
    });
  }
  if (waiting.size() == 1) {
    s->results[waiting[0]] = ops[waiting[0]].run();
  } else if (!waiting.empty()) {
    // All at once where threads are free: they wait on each other's
    // hand-offs. Where none is, an operation runs here, after the ones
    // listed before it have been started or run, as an operation waits
    // only for hand-offs of those.
    // Shared: the last Done may still be waking this thread when it goes on.
    auto running = std::make_shared<core::WaitGroup>();
    for (size_t n = 0; n < waiting.size(); ++n) {
      const size_t i = waiting[n];
      if (n + 1 < waiting.size()) {
        running->Add(1);
        std::function<void()> fn = [s, running, i] {
          s->results[i] = s->ops[i].run();
          running->Done();
        };
        if (tasks_.trySpawn(fn)) continue;
        running->Done();
      }
      s->results[i] = ops[i].run();
    }
    running->Wait();
  }
  return s;
}

void engine::storeResults(const entryPtr& e, step& s) {
  // Only now, with every operation ended, are the results stored.
  for (size_t i = 0; i < s.ops.size(); ++i) {
    if (s.results[i]) {
      e->units[s.ops[i].factory][s.ops[i].key] = s.results[i];
    } else if (auto it = e->units.find(s.ops[i].factory); it != e->units.end()) {
      it->second.erase(s.ops[i].key);
    }
  }
}

statePtr engine::awaitingRun(const Unit& u, bool unread) {
  if (!unread) return nullptr;
  auto st = std::make_shared<unitState>();
  st->unit = u;
  st->awaiting = true;
  st->unread = true;
  return st;
}

void engine::neverRead(const entryPtr& e, const std::string& factory, const std::string& key, const Unit& u) {
  unitState st;
  st.unit = u;
  st.unread = true;
  settled(e, factory, key, st);
}

void engine::setAside(const entryPtr& e, const std::string& factory, unitTable& table,
                      const std::function<bool(const std::string&)>& planned, const std::string& key,
                      const std::string& followedBy) {
  auto it = table.find(key);
  if (it == table.end()) return;
  statePtr st = it->second;
  std::string name = setAsideName(key, st->unit.reads(),
                                  [&](const std::string& n) { return planned(n) || table.contains(n); });
  table.erase(it);
  table[name] = st;
  st->followedBy = followedBy;
  log_.Debug().Printf("{}/{} for {} reads another run now; the one it read goes as {}", factory, key, e->key, name);
}

namespace {

bool samePlannedSource(const std::map<std::string, Unit>& plan, const std::string& source, const std::string& key,
                       const std::set<std::string>& alongside) {
  for (const auto& [k, u] : plan)
    if (u.Source == source && !alongside.contains(k)) return true;
  (void)key;
  return false;
}

}  // namespace

std::vector<unitOp> engine::planOps(const entryPtr& e, const std::shared_ptr<const Object>& desired,
                                    const core::Signal& wake) {
  auto act = activity_.begin();
  std::vector<unitOp> all;
  const buildOptions defaults = defaultBuild();
  const buildOptions noWait = withoutWaiting();
  const bool ended = desired->Ended();
  e->endedPlan.clear();
  e->endedPlanFailed = false;

  for (const auto& factory : conf_.Factories) {
    const std::string fname = factory->Name();
    auto planned = factory->Plan(desired);
    if (!planned) {
      log_.Warn().Printf("{} failed to plan for {}, keeping its current units. {}", fname, e->key,
                         planned.error().Message());
      e->endedPlanFailed = ended;
      continue;
    }
    unitTable& table = e->units[fname];
    auto plan = validPlan(conf_.Name, fname, e->key, std::move(*planned));
    if (ended)
      for (const auto& [k, u] : plan) e->endedPlan.emplace_back(fname, k);

    for (const auto& [k, u] : plan) e->runs.planRuns(fname, u);
    {
      std::set<std::string> plannedKeys, held;
      for (const auto& [k, u] : plan) plannedKeys.insert(k);
      for (const auto& [k, st] : table) held.insert(k);
      e->runs.dropRuns(fname, plannedKeys, held);
    }

    // A key that now reads another run in another source: its state keeps
    // reading the old run under a name of its own.
    std::set<std::string> setAsideKeys;
    for (const auto& [k, u] : plan) {
      auto it = table.find(k);
      if (it == table.end()) continue;
      if (anotherRun(it->second->unit, u) && it->second->unit.Source != u.Source) {
        setAside(e, fname, table, [&](const std::string& n) { return plan.contains(n); }, k, u.reads());
        setAsideKeys.insert(k);
      }
    }

    // Successors and units alongside, per source.
    for (auto& [k, st] : table) {
      const std::string& src = st->unit.Source;
      if (src.empty()) continue;
      if (plan.contains(k)) {
        st->replacedBy.reset();
      } else if (!st->replacedBy) {
        std::set<std::string> successors;
        for (const auto& [pk, pu] : plan)
          if (pu.Source == src && !table.contains(pk)) successors.insert(pk);
        st->replacedBy = std::move(successors);
      }
      if (st->handler || st->owed || st->awaiting) {
        for (const auto& [pk, pu] : plan) {
          if (pk == k || pu.Source != src || !table.contains(pk)) continue;
          if (st->replacedBy && st->replacedBy->contains(pk)) continue;
          st->alongside.insert(pk);
        }
      }
    }

    std::map<std::string, handoffList> handoffs;
    std::vector<unitOp> opsA, opsB, opsC;

    // Running units no longer planned: drained, then their source let go.
    for (const auto& [k, st] : table) {
      if (plan.contains(k) || !st->handler) continue;
      handoffPtr h;
      if (!st->unit.Source.empty()) {
        h = std::make_shared<handoff>();
        handoffs[st->unit.Source].push_back(h);
      }
      opsA.push_back({fname, k,
                      [this, e, fname, k, st, h] {
                        auto r = release(e, fname, k, st);
                        if (h) h->publish(st->pending);
                        return r;
                      },
                      [this, e, fname, k, st, h](std::function<void(statePtr)> then) {
                        beginRunningClose(e, fname, k, st, h, false, false, nullptr, std::move(then));
                      }});
    }

    // Units no longer planned that do not run.
    for (const auto& [k, st] : table) {
      if (plan.contains(k) || st->handler) continue;
      if (st->awaiting && !owedInstead(fname, *st)) {
        opsB.push_back({fname, k, [this, e, fname, k, st] { return release(e, fname, k, st); }});
        continue;
      }
      const std::string& src = st->unit.Source;
      if (st->owed && !src.empty() && samePlannedSource(plan, src, k, st->alongside)) {
        // The successor reads the source first; the tail is repaid later.
        log_.Debug().Printf("{}/{} for {} owes a drain behind its successor over {}; later", fname, k, e->key, src);
        continue;
      }
      handoffList snapshot;
      if (!src.empty()) snapshot = handoffs[src];
      handoffPtr own;
      if (st->owed && !src.empty()) {
        own = std::make_shared<handoff>();
        handoffs[src].push_back(own);
      }
      if (st->owed) {
        opsB.push_back({fname, k, [this, e, fname, k, st, snapshot, own, wake, noWait] {
                          if (!awaitHandoffs(snapshot, wake)) {
                            if (own) own->publish(st->pending);
                            return st;
                          }
                          auto [ns, pending] = repay(e, fname, k, st, false, wake, noWait);
                          if (own) own->publish(pending);
                          return ns;
                        }});
      } else {
        opsB.push_back({fname, k, [this, e, fname, k, st] { return release(e, fname, k, st); }});
      }
    }

    // Planned units.
    for (const auto& [k, planU] : plan) {
      const Unit u = planU;
      handoffList snapshot;
      if (!u.Source.empty())
        if (auto it = handoffs.find(u.Source); it != handoffs.end()) snapshot = it->second;
      keyRuns* runs = e->runs.runsOf(fname, k);
      statePtr st;
      if (auto it = table.find(k); it != table.end()) st = it->second;
      stateView view;
      if (st) {
        view = {&st->unit, st->handler != nullptr, st->owed, st->idle, st->awaiting, st->drained};
      }
      planChoice choice = choosePlanRow(view, u);
      const bool flag = choice.flag;
      switch (choice.row) {
        case planRow::build: {
          const bool unread = setAsideKeys.contains(k);
          opsC.push_back({fname, k, [=, this]() -> statePtr {
                            if (!awaitHandoffs(snapshot, wake)) return awaitingRun(u, unread);
                            auto [ns, out] = buildRun(e, fname, runs, wake, u, defaults);
                            if (out == buildOutcome::abandoned || out == buildOutcome::failed ||
                                out == buildOutcome::waitsForOwner)
                              return awaitingRun(u, unread);
                            if (out == buildOutcome::idle && unread) neverRead(e, fname, k, u);
                            return ns;
                          }});
          break;
        }
        case planRow::repay:
          opsC.push_back({fname, k, [=, this]() -> statePtr {
                            if (!awaitHandoffs(snapshot, wake)) return st;
                            if (st->unit.Fingerprint == u.Fingerprint) {
                              st->unit.Finite = u.Finite;
                              st->unit.Started = u.Started;
                              return repay(e, fname, k, st, true, wake, defaults).first;
                            }
                            const Unit old = st->unit;
                            auto [rs, pending] = repay(e, fname, k, st, false, wake, defaults);
                            if (rs) return rs;
                            auto [ns, out] = buildRun(e, fname, runs, wake, u, defaults);
                            if (out == buildOutcome::abandoned || out == buildOutcome::failed ||
                                out == buildOutcome::waitsForOwner)
                              return awaitingRun(u, anotherRun(old, u));
                            if (out == buildOutcome::idle && anotherRun(old, u)) neverRead(e, fname, k, u);
                            return ns;
                          }});
          break;
        case planRow::rebuildIdle:
          opsC.push_back({fname, k, [=, this]() -> statePtr {
                            if (!awaitHandoffs(snapshot, wake)) {
                              if (!flag) return st;
                              setIdle(fname, *st, false);
                              return awaitingRun(u, true);
                            }
                            setIdle(fname, *st, false);
                            auto [ns, out] = buildRun(e, fname, runs, wake, u, defaults);
                            if (out == buildOutcome::abandoned || out == buildOutcome::failed ||
                                out == buildOutcome::waitsForOwner)
                              return awaitingRun(u, flag);
                            if (out == buildOutcome::idle && flag) neverRead(e, fname, k, u);
                            return ns;
                          }});
          break;
        case planRow::tryAwaiting:
          opsC.push_back({fname, k, [=, this]() -> statePtr {
                            auto keep = [&] {
                              if (flag) {
                                st->unit = u;
                                st->unread = true;
                              }
                              return st;
                            };
                            if (!awaitHandoffs(snapshot, wake) || !await(st->pending, wake, false)) return keep();
                            auto [ns, out] = buildRun(e, fname, runs, wake, u, defaults);
                            switch (out) {
                              case buildOutcome::idle: {
                                bool unread = st->unread || flag;
                                if (unread) neverRead(e, fname, k, u);
                                if (!unread || st->cause) {
                                  st->unread = false;
                                  settled(e, fname, k, *st);
                                }
                                return ns;
                              }
                              case buildOutcome::abandoned:
                              case buildOutcome::failed:
                              case buildOutcome::waitsForOwner:
                                st->unit = u;
                                return keep();
                              default:
                                return ns;
                            }
                          }});
          break;
        case planRow::finish:
          opsC.push_back({fname, k, [=, this]() -> statePtr {
                            if (closeUnit(e, fname, k, *st, closeMode::drain)) return owe(fname, st);
                            st->unit = u;
                            setDrained(fname, *st, true);
                            return st;
                          }});
          break;
        case planRow::rebuildDrained:
          opsC.push_back({fname, k, [=, this]() -> statePtr {
                            auto keep = [&] {
                              if (flag) {
                                setDrained(fname, *st, false);
                                st->unit = u;
                                st->awaiting = true;
                                st->unread = true;
                              }
                              return st;
                            };
                            if (!awaitHandoffs(snapshot, wake) || !await(st->pending, wake, false)) return keep();
                            auto [ns, out] = buildRun(e, fname, runs, wake, u, defaults);
                            if (out == buildOutcome::abandoned || out == buildOutcome::waitsForOwner) return keep();
                            if (out == buildOutcome::failed && flag) return keep();
                            if (out == buildOutcome::idle && flag) neverRead(e, fname, k, u);
                            setDrained(fname, *st, false);
                            return ns;
                          }});
          break;
        case planRow::replace:
          opsC.push_back({fname, k, [=, this]() -> statePtr {
                            log_.Debug().Printf("{}/{} changed for {}, replacing", fname, k, e->key);
                            closeUnit(e, fname, k, *st, st->unit.Ephemeral ? closeMode::plain : closeMode::drain);
                            auto park = [&] {
                              st->unit = u;
                              st->awaiting = true;
                              st->unread = flag;
                              return st;
                            };
                            if (!await(st->pending, wake, false)) return park();
                            auto [ns, out] = buildRun(e, fname, runs, wake, u, defaults);
                            switch (out) {
                              case buildOutcome::idle:
                                if (flag) neverRead(e, fname, k, u);
                                settled(e, fname, k, *st);
                                return ns;
                              case buildOutcome::failed:
                              case buildOutcome::abandoned:
                              case buildOutcome::waitsForOwner:
                                return park();
                              default:
                                return ns;
                            }
                          }});
          break;
        case planRow::refresh:
          if (st) st->unit = u;
          break;
      }
    }

    for (auto* ops : {&opsA, &opsB, &opsC})
      for (auto& op : *ops) all.push_back(std::move(op));
  }
  activity_.end(act);
  return all;
}

}  // namespace quorvand::pipeline::watcher

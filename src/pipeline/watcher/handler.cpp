/*
 * Closes a fixed group of closers as one operation that no thread has to wait on. BeginClose lets
 * one call through, starts each present closer with BeginCloseOf and counts the completions. The
 * last completion runs closed(), which calls onClose and ties done_ to the closers' own signals,
 * and then the caller's callback gets the joined errors. The blocking operations reach the same
 * path through closeAndWait. The closer list never changes, so it is read without a lock, while
 * atomics carry the outcome to DeliveredAll.
 */
#include "pipeline/watcher/handler.h"

#include <future>

#include "core/countdown.h"
#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/errors.h"

namespace quorvand::pipeline::watcher {

namespace {
core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/watcher"); }

// The blocking operation of `kind` on a closer, by its roles.
core::Result<void> blockingClose(pipeline::StreamCloser& c, pipeline::CloseKind kind, core::WallTime deadline) {
  switch (kind) {
    case pipeline::CloseKind::kClose:
      return c.Close();
    case pipeline::CloseKind::kDrain:
      return c.DrainAndClose();
    case pipeline::CloseKind::kDrainUntilAcked:
      if (auto* u = dynamic_cast<pipeline::StreamCloserUntilAcked*>(&c)) return u->DrainAndCloseUntilAcked();
      return c.DrainAndClose();
    case pipeline::CloseKind::kDrainWithTimeout:
      if (auto* t = dynamic_cast<pipeline::StreamCloserWithTimeout*>(&c)) return t->DrainAndCloseWithTimeout(deadline);
      return c.DrainAndClose();
  }
  return c.Close();
}

// What a closer without the operation of `kind` gets instead.
pipeline::CloseKind kindFor(pipeline::StreamCloser& c, pipeline::CloseKind kind) {
  // The lowered kind also goes to closers that begin their own close. For example,
  // kDrainWithTimeout becomes kDrain when the closer lacks StreamCloserWithTimeout, while kClose
  // and kDrain pass through unchanged.
  if (kind == pipeline::CloseKind::kDrainUntilAcked && !dynamic_cast<pipeline::StreamCloserUntilAcked*>(&c))
    return pipeline::CloseKind::kDrain;
  if (kind == pipeline::CloseKind::kDrainWithTimeout && !dynamic_cast<pipeline::StreamCloserWithTimeout*>(&c))
    return pipeline::CloseKind::kDrain;
  return kind;
}

// The errors of one close operation's closes, joined for whoever goes on.
struct closeErrors {
  std::mutex mu;  // guards errs
  std::vector<core::Error> errs;

  void add(const core::Result<void>& r) {
    if (r) return;
    std::lock_guard lock(mu);
    errs.push_back(r.error());
  }
  core::Result<void> joined() {
    std::vector<core::Error> all;
    {
      std::lock_guard lock(mu);
      all.swap(errs);
    }
    if (all.empty()) return core::Ok();
    // A single error goes out unwrapped, so its message stays exactly the closer's own.
    if (all.size() == 1) return core::Fail(all.front());
    return core::Fail(core::Error::Join(std::move(all)));
  }
};

}  // namespace

void BeginCloseOf(const std::shared_ptr<pipeline::StreamCloser>& c, pipeline::CloseKind kind, core::WallTime deadline,
                  std::function<void(core::Result<void>)> done) {
  const pipeline::CloseKind k = kindFor(*c, kind);
  if (auto* a = dynamic_cast<pipeline::AsyncStreamCloser*>(c.get())) {
    a->BeginClose(k, deadline, std::move(done));
    return;
  }
  // The task holds its own reference to the closer, which therefore lives until the blocking call
  // has returned.
  runClosing([c, k, deadline, done = std::move(done)] { done(blockingClose(*c, k, deadline)); });
}

handler::handler(std::string name, std::vector<std::shared_ptr<pipeline::StreamCloser>> closers,
                 std::function<void()> onClose)
    : name_(std::move(name)), closers_(std::move(closers)), onClose_(std::move(onClose)) {}

handler::~handler() {
  std::vector<core::Registration> waits;
  {
    std::lock_guard lock(onceMu_);
    waits.swap(doneWaits_);
  }
  for (auto& r : waits) r.Stop();
}

std::shared_ptr<handler> HandlerFrom(std::string name, std::vector<std::shared_ptr<pipeline::StreamCloser>> closers,
                                     std::function<void()> onClose) {
  // Shared ownership is required: BeginClose takes its self reference from weak_from_this, which
  // is null for a handler no shared_ptr holds.
  return std::make_shared<handler>(std::move(name), std::move(closers), std::move(onClose));
}

void handler::BeginClose(pipeline::CloseKind kind, core::WallTime deadline,
                         std::function<void(core::Result<void>)> done) {
  // A second close would close the closers again and run onClose again,
  // which releases what the unit held (a gauge, a tracker) a second time.
  if (begun_.exchange(true)) {
    // The exchange tests and sets in one step, so of two racing calls only one gets past here. The
    // other's callback runs before its BeginClose returns.
    done(pipeline::AlreadyClosed());
    return;
  }
  switch (kind) {
    case pipeline::CloseKind::kClose:
      logger().Debug().Printf("{} - closing", name_);
      break;
    case pipeline::CloseKind::kDrain:
      logger().Debug().Printf("{} - draining and closing", name_);
      break;
    case pipeline::CloseKind::kDrainUntilAcked:
      logger().Debug().Printf("{} - draining and closing, waiting for every acknowledgement", name_);
      break;
    case pipeline::CloseKind::kDrainWithTimeout:
      logger().Debug().Printf(
          "{} - draining and closing with the deadline at {}", name_,
          core::text::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(deadline)));
      break;
  }
  auto errs = std::make_shared<closeErrors>();
  // Kept alive until its closes are done, when it is shared.
  auto cd = std::make_shared<core::Countdown>(
      1, [this, self = weak_from_this().lock(), errs, done = std::move(done)] {
        // closed() goes first, so that onClose has run and DeliveredAll can answer by the time the
        // caller hears the result.
        closed();
        done(errs->joined());
      });
  for (const auto& c : closers_) {
    if (!c) continue;
    // Counted before the close begins, because a closer may complete before BeginCloseOf returns.
    cd->Add();
    // ErrDrainReadingOn from a closer with a Done is not yet a loss, as DeliveredAll asks that
    // closer later. From any other closer it sets leftSome_. The caller gets the error either way.
    const bool readsOn = dynamic_cast<DoneHandler*>(c.get()) != nullptr;
    BeginCloseOf(c, kind, deadline, [this, errs, cd, readsOn](core::Result<void> r) {
      if (!r && !(readsOn && core::Is(r.error(), pipeline::ErrDrainReadingOn))) leftSome_.store(true);
      errs->add(r);
      // Must come last: the final count runs closed() and joined(), which rely on what was stored
      // above.
      cd->Done();
    });
  }
  // Gives back the count of 1 that cd started with, which kept it above zero during the loop. Two
  // closers raise it to 3 in all, so the third Done ends the close; with no closers it ends here.
  cd->Done();
}

void handler::AdvanceDrainDeadline(core::WallTime by) {
  for (const auto& c : closers_)
    if (c) pipeline::AdvanceDrainDeadlineOf(*c, by);
}

void handler::OwnerToldLoss() {
  for (const auto& c : closers_)
    if (auto* t = dynamic_cast<pipeline::LossToldByOwner*>(c.get())) t->OwnerToldLoss();
}

void handler::closed() {
  closesEnded_.store(true);
  if (onClose_) onClose_();
  {
    std::lock_guard lock(onceMu_);
    std::vector<core::Signal> waits;
    for (const auto& c : closers_) {
      if (auto* d = dynamic_cast<DoneHandler*>(c.get())) waits.push_back(d->Done());
    }
    // Counted down by a callback on each signal: no task waits for them.
    auto cd = std::make_shared<core::Countdown>(waits.size() + 1, [done = done_]() mutable { done.Close(); });
    for (const auto& s : waits) doneWaits_.push_back(s.OnClose([cd] { cd->Done(); }));
    // Gives back the extra count. Two closers with a Done start at 3, leaving 2 for their signals;
    // with none, done_ is closed here.
    cd->Done();
  }
  logger().Debug().Printf("{} - closed", name_);
}

bool handler::DeliveredAll() {
  // Every close returned: leftSome_ is final. The closers that read on
  // answer for themselves, also before their Done.
  if (!closesEnded_.load() || leftSome_.load()) return false;
  // A closer without a Done is not asked, since the result of its close already went into
  // leftSome_.
  for (const auto& c : closers_)
    if (auto* d = dynamic_cast<DoneHandler*>(c.get()); d && !d->DeliveredAll()) return false;
  return true;
}

core::Result<void> handler::closeAndWait(pipeline::CloseKind kind, core::WallTime deadline) {
  return pipeline::CloseAndWait(*this, kind, deadline);
}

core::Result<void> handler::Close() { return closeAndWait(pipeline::CloseKind::kClose, {}); }

core::Result<void> handler::DrainAndClose() { return closeAndWait(pipeline::CloseKind::kDrain, {}); }

core::Result<void> handler::DrainAndCloseUntilAcked() {
  return closeAndWait(pipeline::CloseKind::kDrainUntilAcked, {});
}

core::Result<void> handler::DrainAndCloseWithTimeout(core::WallTime deadline) {
  return closeAndWait(pipeline::CloseKind::kDrainWithTimeout, deadline);
}

void handler::ReadAsLast() {
  for (const auto& c : closers_) {
    if (auto* l = dynamic_cast<pipeline::LastReader*>(c.get())) l->ReadAsLast();
  }
}

void handler::LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) {
  for (const auto& c : closers_) {
    // Each closer with the role gets its own copy of give, so the callback can run for several
    // closers, or not at all when none has the role.
    if (auto* l = dynamic_cast<pipeline::RunLeaver*>(c.get())) l->LeaveRun(run, give);
  }
}

}  // namespace quorvand::pipeline::watcher

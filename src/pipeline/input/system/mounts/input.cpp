/*
 * Reports the size and inode use of one fixed path or of each discovered mount, as one event per
 * file system. Since statfs can hang for good on a dead mount, each call runs on a detached thread
 * that leaves its result in a slot, and the reader waits only up to the timeout. A path stays in
 * the pending set until its call returns, so a hung mount holds one thread and not one more per
 * interval. With Discover, Next collects a batch and hands it out event by event; without it, each
 * call to Next makes one look.
 */
#include "pipeline/input/system/mounts/input.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "core/thread_start.h"
#include "pipeline/errors.h"
#include "pipeline/event.h"

namespace quorvand::pipeline::input::system::mounts {
namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/system");
  return l;
}

using Stats = core::fsstat::Stats;
using StatFn = std::function<core::Result<Stats>(const std::string&)>;

const char* const kStuck = "an earlier statfs has not returned";

// The paths whose statfs has been started and has not returned.
struct pendingSet {
  std::mutex mu;
  std::set<std::string> paths;
  // False when the path is already there, and then the caller must not start a call. Test and
  // insert happen under one lock. Each true needs one matching end, which startStat sees to.
  bool begin(const std::string& p) {
    std::lock_guard lk(mu);
    return paths.insert(p).second;
  }
  void end(const std::string& p) {
    std::lock_guard lk(mu);
    paths.erase(p);
  }
};

// Where one statfs task leaves its result; holds one result at most, so the
// task never waits for a reader.
struct resultSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<core::Result<Stats>> result;

  // The result once there, waiting until `until` at most.
  std::optional<core::Result<Stats>> take(std::chrono::steady_clock::time_point until) {
    std::unique_lock lk(mu);
    // The predicate is checked first, so a result already there is returned even when the deadline
    // has passed. On a timeout the returned optional is empty.
    cv.wait_until(lk, until, [&] { return result.has_value(); });
    return std::move(result);
  }
};

// Runs statfs on a task of its own that holds only shared ownership of the
// pending set and its slot: a hanging call cannot be joined, and the input
// may be gone by the time it returns.
std::shared_ptr<resultSlot> startStat(const StatFn& statfs, std::shared_ptr<pendingSet> pending,
                                      const std::string& path) {
  auto slot = std::make_shared<resultSlot>();
  auto started = core::StartDetached("a mount's statfs", [statfs, pending, slot, path] {
    // Runs without a lock, so a hanging call blocks neither the pending set nor a reader of the
    // slot.
    auto r = statfs(path);
    // Comes before the result is published: a reader who has the result can start the next look at
    // this path without finding it still pending.
    pending->end(path);
    std::lock_guard lk(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  if (!started) {
    // Told as this mount's failed look this time; the next interval tries
    // again.
    pending->end(path);
    std::lock_guard lk(slot->mu);
    slot->result = std::unexpected(started.error());
  }
  return slot;
}

class input final : public Input {
 public:
  explicit input(InputConfig c) : c_(std::move(c)) {
    fields_ = std::make_shared<EventFields>();
    if (c_.Fields) fields_->Merge(c_.Fields);
    if (c_.Annotations.Type.empty()) c_.Annotations.Type = "mount_usage";
    // With Discover the source is set for each event from its mount point, so only single-path
    // mode takes a default here.
    if (!c_.Discover && c_.Annotations.Source.empty()) c_.Annotations.Source = c_.Path;
    if (!c_.Statfs) c_.Statfs = [](const std::string& p) { return core::fsstat::Stat(p); };
  }

  std::string Name() const override { return "mount_usage"; }

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = c_.Interval;
    conf->MaxPolling = c_.Interval;
    // A discovery collection can give several events, a single path gives one per interval.
    conf->Streaming = c_.Discover ? StreamingContinues : StreamingPaused;
    conf->Annotations = std::make_shared<const EventAnnotations>(c_.Annotations);
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  // A null events_ means that no collection is under way. With three mounts, three calls return an
  // event, the fourth returns ErrNoData and drops the empty queue, and the fifth collects anew. A
  // collection that found nothing gives ErrNoData at once.
  core::Result<std::unique_ptr<Event>> Next(const Context&) override {
    if (!c_.Discover) return single();
    if (!events_) events_ = collect();
    if (events_->empty()) {
      events_.reset();
      return core::Fail(ErrNoData);
    }
    auto ev = std::move(events_->front());
    events_->pop_front();
    return ev;
  }

 private:
  void timedOut(const std::string& path) const {
    logger().Warn().Printf("statfs {} did not return in {}; skipping it until it does", path,
                           core::text::FormatDuration(c_.Timeout));
  }

  // The guarded statfs of single-path mode.
  core::Result<Stats> stat(const std::string& path) {
    // Only the call that started the hanging statfs waits out the timeout; later ones fail here at
    // once until it returns.
    if (!pending_->begin(path)) return core::Fail(kStuck);
    auto slot = startStat(c_.Statfs, pending_, path);
    auto r = slot->take(std::chrono::steady_clock::now() + c_.Timeout);
    if (!r) {
      timedOut(path);
      return core::Fail(kStuck);
    }
    return std::move(*r);
  }

  // Any failure is logged and becomes ErrNoData, so a hung or missing path costs one interval's
  // event and not the input.
  core::Result<std::unique_ptr<Event>> single() {
    auto st = stat(c_.Path);
    if (!st) {
      logger().Warn().Printf("failed to statfs {}. {}", c_.Path, st.error().Message());
      return core::Fail(ErrNoData);
    }
    return event(now(), *st, fields_, c_.Annotations);
  }

  // Starts the statfs of all mounts before waiting for any, so they share the wait: three hung
  // mounts with a timeout of 5 s cost about 5 s, not 15. Events keep the order of discovery,
  // whichever call returns first, and share one time.
  std::unique_ptr<std::deque<std::unique_ptr<Event>>> collect() {
    auto out = std::make_unique<std::deque<std::unique_ptr<Event>>>();
    const Time at = now();
    auto found = c_.Discover->Discover();
    if (!found) {
      logger().Warn().Printf("failed to read the mount table {}. {}", c_.Discover->MountInfo, found.error().Message());
      return out;
    }
    std::vector<std::shared_ptr<resultSlot>> slots(found->size());
    for (size_t i = 0; i < found->size(); i++) {
      const std::string path = c_.Discover->Path((*found)[i]);
      // This also holds within one collection: if two mounts give the same path, the second is
      // skipped while the first one's call is still running. A skipped mount leaves a null slot.
      if (!pending_->begin(path)) {
        logger().Debug().Printf("skipping {}: its last statfs has not returned", path);
        continue;
      }
      slots[i] = startStat(c_.Statfs, pending_, path);
    }
    // One wait for the whole collection: once it is over, only results
    // already there are taken.
    const auto until = std::chrono::steady_clock::now() + c_.Timeout;
    for (size_t i = 0; i < found->size(); i++) {
      if (!slots[i]) continue;
      const Mount& m = (*found)[i];
      const std::string path = c_.Discover->Path(m);
      auto r = slots[i]->take(until);
      if (!r) {
        timedOut(path);
        continue;
      }
      if (!*r) {
        logger().Debug().Printf("failed to statfs {}. {}", path, r->error().Message());
        continue;
      }
      // A copy for each event, because the mount's own fields are added to it; fields_ is the base
      // for later events and must stay unchanged.
      auto fields = std::make_shared<EventFields>(*fields_);
      // Events carry the mount point, while statfs used the path from Discover->Path, which may
      // differ.
      fields->V.insert_or_assign(c_.PathField, m.Point);
      if (m.Runtime && !c_.RuntimeField.empty()) fields->V.insert_or_assign(c_.RuntimeField, std::string("true"));
      EventAnnotations a = c_.Annotations;
      a.Source = m.Point;
      out->push_back(event(at, **r, std::move(fields), a));
    }
    return out;
  }

  std::unique_ptr<Event> event(Time at, const Stats& s, std::shared_ptr<EventFields> fields,
                               const EventAnnotations& a) const {
    auto ev = std::make_unique<Event>();
    ev->Time = at;
    ev->Annotations = a;
    ev->BaseFields = std::move(fields);
    auto d = [](uint64_t v) { return static_cast<double>(v); };
    ev->Metrics = {{c_.Prefix + "total", d(s.Total)},
                   {c_.Prefix + "free", d(s.Free)},
                   {c_.Prefix + "avail", d(s.Avail)},
                   {c_.Prefix + "inodes", d(s.INodes)},
                   {c_.Prefix + "inodes_free", d(s.INodesFree)}};
    // The same values as in Metrics but without "free".
    ev->IndexMetrics = {{c_.Prefix + "total", d(s.Total)},
                        {c_.Prefix + "avail", d(s.Avail)},
                        {c_.Prefix + "inodes", d(s.INodes)},
                        {c_.Prefix + "inodes_free", d(s.INodesFree)}};
    return ev;
  }

  static Time now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

  InputConfig c_;
  std::shared_ptr<EventFields> fields_;
  std::shared_ptr<pendingSet> pending_ = std::make_shared<pendingSet>();
  std::unique_ptr<std::deque<std::unique_ptr<Event>>> events_;
};

}  // namespace

// With both Path and Discover set, Discover decides and Path is not used.
core::Result<std::shared_ptr<Input>> NewInput(InputConfig c) {
  if (c.Path.empty() && !c.Discover) return core::Fail("mounts: Path or Discover is required");
  if (c.Discover && c.PathField.empty()) return core::Fail("mounts: PathField is required with Discover");
  return std::shared_ptr<Input>(std::make_shared<input>(std::move(c)));
}

}  // namespace quorvand::pipeline::input::system::mounts

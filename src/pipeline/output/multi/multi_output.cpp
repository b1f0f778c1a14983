/*
 * Sends events to the output they name, building named outputs on first use and falling back to
 * the default output. route() makes the choice and remembers what it learned about a name in
 * outputs_, failedOutputs_ or defaultAliases_, all under l_; publishing, naming and the metrics
 * index act on its answer. The default output is built apart, by buildDefault(), which must have
 * run before Publish() or Flush() can deliver anything. Both of these hold closeMu_ shared and
 * Close() takes it exclusively, so none of them is under way when the closing starts.
 */
#include "pipeline/output/multi/multi_output.h"

#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "core/thread_start.h"

namespace quorvand::pipeline::output::multi {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/output");
  return l;
}

// The default metrics index of a route: the builder's, else the output's,
// else none.
std::string defaultMetricsIndexOf(PipelineOutputBuilder* b, pipeline::Output* o) {
  // The builder has precedence: the output is asked only when its builder lacks the interface, not
  // when the builder's answer is empty.
  if (auto* d = dynamic_cast<MetricsIndexDefaulter*>(b)) return d->DefaultMetricsIndex();
  if (auto* d = dynamic_cast<MetricsIndexDefaulter*>(o)) return d->DefaultMetricsIndex();
  return {};
}

void closeLogged(pipeline::Output* o) {
  if (auto* c = dynamic_cast<Closer*>(o)) {
    if (auto r = c->Close(); !r) logger().Warn().Printf("failed to close the output. {}", r.error().Message());
  }
}

}  // namespace

std::shared_ptr<multiOutput> New(std::string defaultOutput, std::shared_ptr<Factory> f, Config conf,
                                 core::Clock& clock) {
  return std::make_shared<multiOutput>(std::move(defaultOutput), std::move(f), conf, clock);
}

multiOutput::multiOutput(std::string defaultOutput, std::shared_ptr<Factory> f, Config conf, core::Clock& clock)
    : defaultOutput_(std::move(defaultOutput)), f_(std::move(f)), conf_(conf), clock_(clock) {
  if (f_) defaultBuilder_ = f_->Get(defaultOutput_);
  defaultName_ = defaultBuilder_ ? defaultBuilder_->Name() : defaultOutput_;
  if (conf_.AsyncBufferSize <= 0) conf_.AsyncBufferSize = kDefaultBufferSize;
  name_ = defaultName_ + "-multioutput";
}

multiOutput::~multiOutput() = default;

void multiOutput::buildDefault() {
  std::call_once(onceInitialize_, [this] {
    // A builder found by the constructor is used as it is; otherwise the factory is asked once
    // more. A failure is kept in errInit_ and not tried again.
    auto b = defaultBuilder_;
    if (!b && f_) b = f_->Get(defaultOutput_);
    if (!b) {
      errInit_ = core::Error("default output " + defaultOutput_ + " does not resolve");
    } else if (auto o = b->Build(); !o) {
      errInit_ = o.error();
    } else {
      dOutput_ = std::move(*o);
      dDefaultMetricsIndex_ = defaultMetricsIndexOf(b.get(), dOutput_.get());
    }
    // Pairs with the acquire loads in Publish(), Flush() and Close(): a task that reads true also
    // sees dOutput_. It is set after a failure too, hence their extra test of dOutput_.
    built_.store(true, std::memory_order_release);
  });
}

core::Result<void> multiOutput::Initialize(const Context& ctx) {
  buildDefault();
  if (errInit_) return core::Fail(*errInit_);
  // The default output is initialized like any output a pipeline gets (and
  // like the named ones); the router's pipeline calls Initialize once.
  return dOutput_->Initialize(ctx);
}

multiOutput::routeResult multiOutput::route(std::string_view n) {
  if (n.empty() || n == defaultOutput_) return {routeKind::kDefault, nullptr};
  // Stays held through Build() and Initialize() below, so two tasks that name the same new output
  // cannot build it twice; tasks routing other named outputs wait meanwhile.
  std::lock_guard lock(l_);
  if (auto it = outputs_.find(n); it != outputs_.end()) return {routeKind::kEntry, &it->second};
  if (defaultAliases_.contains(n)) return {routeKind::kDefault, nullptr};
  if (auto it = failedOutputs_.find(n); it != failedOutputs_.end()) {
    // A failure at 0 s still answers kNone at 29 s; at 30 s the comparison is false, the mark is
    // erased and the build is tried again.
    if (clock_.Steady() - it->second < kRetryFailedOutput) return {routeKind::kNone, nullptr};
    failedOutputs_.erase(it);
  }
  // Nothing new is built once the router is closed: it would never be
  // closed.
  if (!f_ || closed_.load()) return {routeKind::kNone, nullptr};
  auto b = f_->Get(n);
  // A factory without a default output answers no builder for a name it
  // does not know: such a name is the default's as well.
  if (b == nullptr || b == defaultBuilder_) {
    // Aliases are never dropped, so a name that the factory learns later still goes to the default
    // output of this router.
    defaultAliases_.emplace(n);
    return {routeKind::kDefault, nullptr};
  }
  std::shared_ptr<pipeline::Output> o;
  std::optional<core::Error> err;
  if (auto built = b->Build(); !built) {
    err = built.error();
  } else {
    o = std::move(*built);
    if (auto r = o->Initialize(Context(core::Background(), std::string(n))); !r) err = r.error();
  }
  if (err) {
    logger().Warn().Printf("failed to construct the output {}, retrying in {}. {}", n,
                           core::text::FormatDuration(kRetryFailedOutput), err->Message());
    failedOutputs_.insert_or_assign(std::string(n), clock_.Steady());
    return {routeKind::kNone, nullptr};
  }
  outputEntry entry;
  entry.defaultMetricsIndex = defaultMetricsIndexOf(b.get(), o.get());
  if (conf_.AsyncEnabled) entry.async = NewAsyncOutput(std::string(n), o, conf_.AsyncBufferSize, clock_);
  entry.output = std::move(o);
  auto [it, added] = outputs_.emplace(std::string(n), std::move(entry));
  return {routeKind::kEntry, &it->second};
}

void multiOutput::Publish(const Context& ctx, std::unique_ptr<Event> event) {
  if (!event) return;
  // Held until the event is handed over, so Close() cannot start closing an output that this call
  // is about to use.
  std::shared_lock closeLock(closeMu_);
  if (closed_.load()) {
    closeLock.unlock();
    // Stored nowhere: acknowledged, it would move its source's position
    // past it.
    event->Refuse();
    return;
  }
  if (!built_.load(std::memory_order_acquire) || !dOutput_) {
    logger().Warn().Printf("default output {} is not initialized, dropping event", defaultOutput_);
    event->Ack();
    return;
  }
  const auto r = route(event->Annotations.Output);
  // kDefault and kNone both come without an entry and end at the default output. A found entry is
  // used after route() released l_, which works because map nodes do not move and entries stay.
  if (r.entry == nullptr) {
    dOutput_->Publish(ctx, std::move(event));
  } else if (r.entry->async) {
    r.entry->async->Publish(ctx, std::move(event));
  } else {
    r.entry->output->Publish(ctx, std::move(event));
  }
}

std::string multiOutput::RouteName(const Event& event) {
  const auto r = route(event.Annotations.Output);
  if (r.entry != nullptr) return r.entry->output->Name();
  return defaultName_;
}

std::string multiOutput::DefaultMetricsIndexFor(std::string_view name) {
  const auto r = route(name);
  if (r.entry != nullptr) return r.entry->defaultMetricsIndex;
  // Lets the index be asked for before Initialize(), when the string would otherwise still be
  // empty.
  buildDefault();
  return dDefaultMetricsIndex_;
}

void multiOutput::Flush(const Context& ctx, bool wait) {
  std::shared_lock closeLock(closeMu_);
  if (closed_.load()) return;
  if (!built_.load(std::memory_order_acquire) || !dOutput_) return;
  Context flushCtx = ctx;
  std::function<void()> release;
  // One budget covers all outputs: the default output and the loop below share flushCtx, and
  // release runs after the last of them.
  if (wait) std::tie(flushCtx, release) = WithFlushBudget(ctx);
  dOutput_->Flush(flushCtx, wait);
  {
    std::lock_guard lock(l_);
    for (auto& [n, entry] : outputs_) {
      if (entry.async) {
        entry.async->Flush(flushCtx, wait);
      } else {
        entry.output->Flush(flushCtx, wait);
      }
    }
  }
  if (release) release();
}

core::Result<void> multiOutput::Close() {
  {
    // Waits for publishes and flushes under way. The lock is given up before the closes begin, so
    // a Publish() that comes meanwhile is refused at once and not held up.
    std::unique_lock closeLock(closeMu_);
    if (closed_.load()) return core::Ok();
    closed_.store(true);
  }
  std::lock_guard lock(l_);
  std::vector<std::jthread> closing;
  if (built_.load(std::memory_order_acquire) && dOutput_) {
    closing.push_back(core::RunOnThreadOrHere("an output's close", [o = dOutput_] { closeLogged(o.get()); }));
  }
  for (auto& [n, entry] : outputs_) {
    if (entry.async) {
      closing.push_back(core::RunOnThreadOrHere("an output's close", [q = entry.async] { q->Close(); }));
    } else {
      closing.push_back(core::RunOnThreadOrHere("an output's close", [o = entry.output] { closeLogged(o.get()); }));
    }
  }
  // join() throws on a jthread that has no thread, so each is tested first.
  for (auto& t : closing)
    if (t.joinable()) t.join();
  return core::Ok();
}

}  // namespace quorvand::pipeline::output::multi

/*
 * Measures how many message bytes each output carried recently and builds pipelines on the least
 * loaded one. Publish only queues a message length; a counting task per output takes lengths from
 * the queue and adds them to per-second buckets. Weight, called by Build, ages those buckets
 * before it answers, so an idle output grows lighter without new events. The buckets, their
 * timestamp and the cached sum are shared between the counting task and the callers of Weight
 * under one mutex.
 */
#include "pipeline/output/weighted/weighted.h"

#include <fmt/format.h>

#include <chrono>

#include "core/log/logger.h"
#include "pipeline/output/threads.h"

namespace quorvand::pipeline::output::weighted {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/output");
  return l;
}

int64_t wallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

size_t bucketOf(int64_t second) {
  // The second modulo keeps the index in 0 to 59 even for a negative second: -1 gives -1, then 59.
  return static_cast<size_t>(((second % kWindowSeconds) + kWindowSeconds) % kWindowSeconds);
}

}  // namespace

weightedOutput::weightedOutput(std::shared_ptr<pipeline::Output> wrapped, TimeFunc timeFunc)
    : wrapped_(std::move(wrapped)), timeFunc_(timeFunc ? std::move(timeFunc) : TimeFunc(wallSeconds)) {
  // Started in the constructor body, when the queue, buckets and clock that the task uses have all
  // been constructed.
  counting_.Start(core::Background(), [this](const core::Context& ctx) { count(ctx); });
}

weightedOutput::~weightedOutput() { counting_.Stop(); }

std::shared_ptr<weightedOutput> NewWeightedOutput(std::shared_ptr<pipeline::Output> o, TimeFunc timeFunc) {
  return std::make_shared<weightedOutput>(std::move(o), std::move(timeFunc));
}

void weightedOutput::Publish(const Context& ctx, std::unique_ptr<Event> event) {
  // The length has to be read before the event is moved on in the next call. A null event adds no
  // weight but is still passed on.
  if (event) weightChan_.TrySend(static_cast<int64_t>(event->Message.size()));
  wrapped_->Publish(ctx, std::move(event));
}

void weightedOutput::count(const core::Context& ctx) {
  while (std::optional<int64_t> w = weightChan_.Receive(ctx)) {
    // The clock is read outside the lock, so a slow clock does not hold up Weight on the mutex.
    const int64_t now = timeFunc_();
    std::lock_guard lock(m_);
    // Old buckets must be cleared before adding: second 160 shares bucket 40 with second 100 and
    // would otherwise add to its bytes.
    cleanIfRequired(now);
    weights_[bucketOf(now)] += *w;
    lastWeightTimestamp_ = now;
    recalculate();
  }
}

bool weightedOutput::cleanIfRequired(int64_t now) {
  if (now == lastWeightTimestamp_) return false;
  if (now - lastWeightTimestamp_ > kWindowSeconds) {
    weights_.fill(0);
    return true;
  }
  // A gap of exactly 60 clears every bucket once. Weight leaves the timestamp alone, so a later
  // call clears the same seconds again, which is harmless as nothing was counted in them.
  for (int64_t s = lastWeightTimestamp_ + 1; s <= now; ++s) weights_[bucketOf(s)] = 0;
  return true;
}

void weightedOutput::recalculate() {
  int64_t sum = 0;
  for (int64_t w : weights_) sum += w;
  weight_ = sum;
}

int64_t weightedOutput::Weight() {
  const int64_t now = timeFunc_();
  std::lock_guard lock(m_);
  if (cleanIfRequired(now)) recalculate();
  return weight_;
}

core::Result<void> weightedOutput::Close() {
  // Counting ends before the wrapped output is closed; the weight counted so far stays readable.
  counting_.Stop();
  if (auto* c = dynamic_cast<Closer*>(wrapped_.get())) return c->Close();
  return core::Ok();
}

std::shared_ptr<builder> NewWeightedThreadsBuilder(std::string name,
                                                   std::vector<std::shared_ptr<pipeline::Output>> outputs,
                                                   TimeFunc timeFunc) {
  std::vector<std::shared_ptr<WeightedOutput>> wrapped;
  wrapped.reserve(outputs.size());
  for (auto& o : outputs) wrapped.push_back(NewWeightedOutput(std::move(o), timeFunc));
  return std::make_shared<builder>(std::move(name), std::move(wrapped));
}

core::Result<std::shared_ptr<pipeline::Output>> builder::Build() {
  std::lock_guard lock(m_);
  if (outputs_.empty()) return core::Fail(fmt::format("output {} has no threads", name_));
  size_t best = 0;
  int64_t bestWeight = outputs_[0]->Weight();
  for (size_t i = 1; i < outputs_.size(); ++i) {
    const int64_t w = outputs_[i]->Weight();
    // The strict comparison keeps the earlier thread on a tie.
    if (w < bestWeight) {
      best = i;
      bestWeight = w;
    }
  }
  return std::make_shared<nopCloser>(outputs_[best]);
}

core::Result<void> builder::Close() {
  logger().Debug().Printf("closing builder");
  for (const auto& o : outputs_) {
    if (auto* c = dynamic_cast<Closer*>(o.get())) {
      if (auto r = c->Close(); !r) return r;
    }
  }
  return core::Ok();
}

}  // namespace quorvand::pipeline::output::weighted

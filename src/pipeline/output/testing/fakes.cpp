/*
 * Test doubles for both ends of a pipeline: an output that keeps the events it is given and can
 * hold publishers back, a builder that hands out a preset output or error, and an input that
 * serves numbered lines and counts their acknowledgements. A test drives them from its own thread
 * while pipeline threads call in, so counters are atomic and the queues sit behind mutexes. The
 * bounded waits return false on timeout.
 */
#include "pipeline/output/testing/fakes.h"

#include "pipeline/errors.h"

namespace quorvand::pipeline::output::testing {

std::unique_ptr<Event> NewEvent(std::string_view message, std::atomic<int>* acks) {
  auto ev = std::make_unique<Event>();
  ev->Message = message;
  ev->AckID = "test-source";
  // The closure keeps the raw pointer, so the counter must outlive the event.
  if (acks != nullptr) ev->SetAckClosure([acks] { acks->fetch_add(1); });
  return ev;
}

// ---- RecordingOutput ------------------------------------------------------------

void RecordingOutput::Flush(const Context&, bool) { flushes_.fetch_add(1); }

core::Result<void> RecordingOutput::Initialize(const Context& ctx) {
  initialized_.fetch_add(1);
  {
    // Recorded ahead of the error check, so failed attempts leave their name too.
    std::lock_guard lock(mu_);
    initNames_.push_back(ctx.OutputName);
  }
  if (initError) return core::Fail(*initError);
  return core::Ok();
}

void RecordingOutput::Publish(const Context&, std::unique_ptr<Event> event) {
  if (closes_.load() > 0) afterClose_.fetch_add(1);
  std::unique_lock lock(mu_);
  // Counted before the wait: after Block, one Publish satisfies WaitEntered(1), while
  // WaitPublished(1) holds out until Unblock.
  entered_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !blocked_; });
  // Acknowledged before it is stored, so WaitPublished implies the ack has run. mu_ is held here,
  // so an ack closure must not call back into this output's locking methods.
  if (AckOnPublish && event) event->Ack();
  events_.push_back(std::move(event));
  cv_.notify_all();
}

core::Result<void> RecordingOutput::Close() {
  closes_.fetch_add(1);
  if (closeError) return core::Fail(*closeError);
  return core::Ok();
}

void RecordingOutput::Block() {
  std::lock_guard lock(mu_);
  blocked_ = true;
}

void RecordingOutput::Unblock() {
  std::lock_guard lock(mu_);
  blocked_ = false;
  cv_.notify_all();
}

bool RecordingOutput::WaitEntered(int n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return entered_ >= n; });
}

bool RecordingOutput::WaitPublished(int n, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return static_cast<int>(events_.size()) >= n; });
}

// The pointers are borrowed: the output keeps ownership of the events.
std::vector<const Event*> RecordingOutput::Events() const {
  std::lock_guard lock(mu_);
  std::vector<const Event*> out;
  out.reserve(events_.size());
  for (const auto& e : events_) out.push_back(e.get());
  return out;
}

int RecordingOutput::Published() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(events_.size());
}

std::vector<std::string> RecordingOutput::InitNames() const {
  std::lock_guard lock(mu_);
  return initNames_;
}

// ---- FakeBuilder ------------------------------------------------------------------

core::Result<std::shared_ptr<pipeline::Output>> FakeBuilder::Build() {
  builds_.fetch_add(1);
  if (buildError) return core::Fail(*buildError);
  return output_;
}

// ---- AckingInput --------------------------------------------------------------------

core::Result<std::shared_ptr<const PipelineConfiguration>> AckingInput::Initialize(const Context&) {
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Polling = std::chrono::milliseconds(1);
  return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
}

core::Result<std::unique_ptr<Event>> AckingInput::Next(const Context&) {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return core::Fail(ErrNoData);
  auto ev = std::move(queue_.front());
  queue_.pop_front();
  handed_.fetch_add(1);
  return ev;
}

core::Result<void> AckingInput::Close() {
  closed_.store(true);
  return core::Ok();
}

void AckingInput::Push(int n) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < n; ++i) {
    auto ev = std::make_unique<Event>();
    ev->Message = "line " + std::to_string(next_++);
    ev->AckID = "test-source";
    // The closure captures this input, which must outlive its events. Counting under ackMu_ keeps
    // WaitAcked from missing a wakeup between its check and its sleep.
    ev->SetAckClosure([this] {
      std::lock_guard ackLock(ackMu_);
      acked_.fetch_add(1);
      ackCv_.notify_all();
    });
    queue_.push_back(std::move(ev));
  }
}

bool AckingInput::WaitAcked(int n, std::chrono::milliseconds bound) {
  std::unique_lock lock(ackMu_);
  return ackCv_.wait_for(lock, bound, [&] { return acked_.load() >= n; });
}

}  // namespace quorvand::pipeline::output::testing

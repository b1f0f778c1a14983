#include "core/task.h"

#include <utility>

#include "core/thread_name.h"

namespace quorvand::core {

Task::Task() { finished_.Close(); }

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    Stop();
    ctx_ = std::move(other.ctx_);
    finished_ = std::move(other.finished_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Task::~Task() { Stop(); }

void Task::Start(const Context& parent, std::function<void(const Context&)> fn) {
  Stop();
  ctx_ = WithCancel(parent);
  finished_ = Signal();
  thread_ = std::jthread([ctx = ctx_, finished = finished_, fn = std::move(fn)]() mutable {
    // Not its maker's name; fn may give it a better one.
    NameThread("task");
    fn(ctx);
    finished.Close();
  });
}

void Task::Stop() {
  ctx_.Cancel();
  Join();
}

void Task::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The owner was destroyed from inside fn: a thread cannot join itself,
    // it ends on its own.
    thread_.detach();
    return;
  }
  thread_.join();
}

}  // namespace quorvand::core

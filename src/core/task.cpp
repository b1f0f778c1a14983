#include "core/task.h"

#include <utility>

#include "core/thread_name.h"
#include "core/thread_start.h"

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

Result<void> Task::Start(const Context& parent, std::function<void(const Context&)> fn, std::source_location where) {
  Stop();
  ctx_ = WithCancel(parent);
  Signal finished;
  auto t = StartThread("a task", [ctx = ctx_, finished, fn = std::move(fn)]() mutable {
    // Not its maker's name; fn may give it a better one.
    NameThread("task");
    fn(ctx);
    finished.Close();
  }, where);
  if (!t) {
    ctx_.Cancel();
    return Fail(t.error());
  }
  finished_ = std::move(finished);
  thread_ = std::move(*t);
  return Ok();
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

// bequest: the hand-over box of open logs between two runs of one source.
//
// When a container's run ends, the old unit's handler is told to leave its
// run and gives the logs it still holds open (perhaps already deleted) to
// the bequest; the next run's build takes them and reads what was left in
// them. While logs wait in the box, those whose Shed answers true are closed
// every 2 s (on the clock of the context the bequest was made with). After
// take, the box is abandoned: every later gift is closed at once. Logs are
// never leaked.
//
// Safe for concurrent use. An absent bequest (nullptr) is valid for the
// free functions below.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/task.h"
#include "pipeline/contracts.h"

namespace quorvand::pipeline::watcher {

class bequest {
 public:
  // The shedding task runs under a child of ctx and waits on its clock.
  explicit bequest(core::Context ctx = core::Background()) : ctx_(std::move(ctx)) {}
  ~bequest();
  bequest(const bequest&) = delete;
  bequest& operator=(const bequest&) = delete;

  // Keeps the logs for the taker, or closes them when the box was taken.
  void give(std::vector<pipeline::OpenLog> logs);
  // The logs held, in the order given; the caller owns them.
  std::vector<pipeline::OpenLog> take();
  // True once a taken log had no link left.
  bool tookDeleted() const;

  // The interval of the shedding task.
  static constexpr core::Duration kShedInterval = std::chrono::seconds(2);

 private:
  void watch(const core::Context& ctx);

  const core::Context ctx_;
  mutable std::mutex mu_;  // guards logs_, abandoned_, watching_, deleted_ and task_
  std::vector<pipeline::OpenLog> logs_;
  bool abandoned_ = false;
  bool watching_ = false;
  bool deleted_ = false;
  // Last, so that it is stopped before the fields it reads go.
  core::Task task_;
};

// Null-safe forms of the operations.
void give(bequest* b, std::vector<pipeline::OpenLog> logs);
std::vector<pipeline::OpenLog> take(bequest* b);
bool tookDeleted(const bequest* b);

// Whether a unit's evidence path is gone: true with no error when the path
// does not exist; false with the error for any other failure to read its
// status; false with no error when it exists.
core::Result<bool> PathGone(const std::string& path);

}  // namespace quorvand::pipeline::watcher

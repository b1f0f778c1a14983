// The watcher's own Handler: a named group of closable streams (pipelines,
// ReadOn wrappers or any pipeline::StreamCloser) closed, drained or handed
// over together.
//
//   auto h = HandlerFrom("docker_container_logs(abc)", {p1, ReadOn(p2, gone)});
//   h->DrainAndCloseWithTimeout(deadline);   // all in parallel
//   h->Done().Wait();                         // every background read ended
//
// A close operation closes every closer at once, one task each, waits for
// all, runs onClose, and returns every closer's error joined. Done is closed
// after the first completed close, once every closer with a Done of its own
// has closed it. A second close closes the closers again and runs onClose
// again; it never re-arms Done. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/signal.h"
#include "core/task.h"
#include "pipeline/contracts.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {

class handler final : public Handler,
                      public pipeline::StreamCloserUntilAcked,
                      public pipeline::LastReader,
                      public pipeline::RunLeaver,
                      public DoneHandler {
 public:
  handler(std::string name, std::vector<std::shared_ptr<pipeline::StreamCloser>> closers,
          std::function<void()> onClose);
  ~handler() override;

  core::Result<void> Close() override;
  core::Result<void> DrainAndClose() override;
  core::Result<void> DrainAndCloseWithTimeout(core::WallTime deadline) override;
  core::Result<void> DrainAndCloseUntilAcked() override;
  void ReadAsLast() override;
  void LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) override;
  core::Signal Done() override { return done_; }

 private:
  core::Result<void> closeAll(const std::function<core::Result<void>(pipeline::StreamCloser&)>& op);

  const std::string name_;
  const std::vector<std::shared_ptr<pipeline::StreamCloser>> closers_;
  const std::function<void()> onClose_;
  core::Signal done_;
  std::mutex onceMu_;  // guards armed_ and doneTask_
  bool armed_ = false;
  core::Task doneTask_;
};

// A handler over the closers (absent entries are skipped); onClose may be
// empty.
std::shared_ptr<handler> HandlerFrom(std::string name, std::vector<std::shared_ptr<pipeline::StreamCloser>> closers,
                                     std::function<void()> onClose = nullptr);

}  // namespace quorvand::pipeline::watcher

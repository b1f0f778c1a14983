#include "pipeline/watcher/handler.h"

#include <thread>

#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::pipeline::watcher {

namespace {
core::log::Logger& logger() { return core::log::ForName("quorvand/pipeline/watcher"); }
}  // namespace

handler::handler(std::string name, std::vector<std::shared_ptr<pipeline::StreamCloser>> closers,
                 std::function<void()> onClose)
    : name_(std::move(name)), closers_(std::move(closers)), onClose_(std::move(onClose)) {}

handler::~handler() = default;

std::shared_ptr<handler> HandlerFrom(std::string name, std::vector<std::shared_ptr<pipeline::StreamCloser>> closers,
                                     std::function<void()> onClose) {
  return std::make_shared<handler>(std::move(name), std::move(closers), std::move(onClose));
}

core::Result<void> handler::closeAll(const std::function<core::Result<void>(pipeline::StreamCloser&)>& op) {
  std::mutex errsMu;
  std::vector<core::Error> errs;
  {
    std::vector<std::jthread> tasks;
    for (const auto& c : closers_) {
      if (!c) continue;
      tasks.emplace_back([&, c] {
        auto r = op(*c);
        if (!r) {
          std::lock_guard lock(errsMu);
          errs.push_back(r.error());
        }
      });
    }
  }  // joined
  if (onClose_) onClose_();
  {
    std::lock_guard lock(onceMu_);
    if (!armed_) {
      armed_ = true;
      std::vector<core::Signal> waits;
      for (const auto& c : closers_) {
        if (auto* d = dynamic_cast<DoneHandler*>(c.get())) waits.push_back(d->Done());
      }
      doneTask_.Start(core::Background(), [waits, done = done_](const core::Context& ctx) mutable {
        for (const auto& s : waits) {
          if (core::WaitAny({s}, ctx) != 0) return;
        }
        done.Close();
      });
    }
  }
  logger().Debug().Printf("{} - closed", name_);
  if (errs.empty()) return core::Ok();
  if (errs.size() == 1) return core::Fail(errs.front());
  return core::Fail(core::Error::Join(std::move(errs)));
}

core::Result<void> handler::Close() {
  logger().Debug().Printf("{} - closing", name_);
  return closeAll([](pipeline::StreamCloser& c) { return c.Close(); });
}

core::Result<void> handler::DrainAndClose() {
  logger().Debug().Printf("{} - draining and closing", name_);
  return closeAll([](pipeline::StreamCloser& c) { return c.DrainAndClose(); });
}

core::Result<void> handler::DrainAndCloseUntilAcked() {
  logger().Debug().Printf("{} - draining and closing, waiting for every acknowledgement", name_);
  return closeAll([](pipeline::StreamCloser& c) {
    if (auto* u = dynamic_cast<pipeline::StreamCloserUntilAcked*>(&c)) return u->DrainAndCloseUntilAcked();
    return c.DrainAndClose();
  });
}

core::Result<void> handler::DrainAndCloseWithTimeout(core::WallTime deadline) {
  logger().Debug().Printf("{} - draining and closing with the deadline at {}", name_,
                          core::text::FormatRFC3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(deadline)));
  return closeAll([deadline](pipeline::StreamCloser& c) {
    if (auto* t = dynamic_cast<pipeline::StreamCloserWithTimeout*>(&c)) return t->DrainAndCloseWithTimeout(deadline);
    return c.DrainAndClose();
  });
}

void handler::ReadAsLast() {
  for (const auto& c : closers_) {
    if (auto* l = dynamic_cast<pipeline::LastReader*>(c.get())) l->ReadAsLast();
  }
}

void handler::LeaveRun(const std::string& run, std::function<void(std::vector<pipeline::OpenLog>)> give) {
  for (const auto& c : closers_) {
    if (auto* l = dynamic_cast<pipeline::RunLeaver*>(c.get())) l->LeaveRun(run, give);
  }
}

}  // namespace quorvand::pipeline::watcher

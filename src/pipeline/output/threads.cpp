/*
 * Turns a fixed list of shared outputs into pipeline outputs. Build moves a rotating index on
 * under the mutex and wraps the chosen output in a nopCloser. Close goes through the same list and
 * closes the outputs themselves, so it belongs after the pipelines have finished with them.
 */
#include "pipeline/output/threads.h"

#include <fmt/format.h>

#include "core/log/logger.h"

namespace quorvand::pipeline::output {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForPackage();
  return l;
}

}  // namespace

std::shared_ptr<builder> NewThreadsBuilder(std::string name, std::vector<std::shared_ptr<pipeline::Output>> outputs) {
  return std::make_shared<builder>(std::move(name), std::move(outputs));
}

core::Result<std::shared_ptr<pipeline::Output>> builder::Build() {
  if (outputs_.empty()) return core::Fail(fmt::format("output {} has no threads", name_));
  int index = 0;
  {
    std::lock_guard lock(m_);
    // The index moves before it is read: with three threads it goes from 0 to 1 on the first
    // build, and after 2 it reaches 3 and wraps to 0.
    next_++;
    if (next_ >= static_cast<int>(outputs_.size())) next_ = 0;
    index = next_;
  }
  const auto& o = outputs_[static_cast<size_t>(index)];
  logger().Debug().Printf("using {}", index);
  logger().Debug().Printf("using {}", o->Name());
  return std::make_shared<nopCloser>(o);
}

core::Result<void> builder::Close() { return closeThreads(outputs_); }

core::Result<void> closeThreads(const std::vector<std::shared_ptr<pipeline::Output>>& outputs) {
  logger().Debug().Printf("closing builder");
  for (const auto& o : outputs) {
    if (auto* c = dynamic_cast<Closer*>(o.get())) {
      if (auto r = c->Close(); !r) return r;
    }
  }
  return core::Ok();
}

}  // namespace quorvand::pipeline::output

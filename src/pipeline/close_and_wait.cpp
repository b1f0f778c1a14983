#include "pipeline/close_and_wait.h"

#include <memory>
#include <optional>

#include "core/signal.h"

namespace quorvand::pipeline {

core::Result<void> CloseAndWait(AsyncStreamCloser& c, CloseKind kind, core::WallTime deadline) {
  struct result {
    core::Signal ready;
    std::optional<core::Result<void>> value;
  };
  // Shared: done may run on another task after this has its result.
  auto r = std::make_shared<result>();
  c.BeginClose(kind, deadline, [r](core::Result<void> res) {
    r->value = std::move(res);
    r->ready.Close();
  });
  r->ready.Wait();
  return std::move(*r->value);
}

}  // namespace quorvand::pipeline

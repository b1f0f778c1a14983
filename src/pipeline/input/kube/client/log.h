// The logger of the Kubernetes pod records, streams and look-ups
// ("quorvand/pipeline/input/kube", shared with client/http).
#pragma once

#include "core/log/logger.h"

namespace quorvand::pipeline::input::kube::client {

inline core::log::Logger& kubeLogger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/kube");
  return l;
}

}  // namespace quorvand::pipeline::input::kube::client

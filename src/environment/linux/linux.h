// The Linux runtime backend: an agent on a plain host with no container
// runtime to watch. Its probe reports the host inventory as host-statistics
// fields ("linux_host_..."), read below the host root that the configured
// proc path implies, and "/" as the runtime folder. Everything else a Linux
// agent collects (host statistics, journal, files, scripts, own metrics)
// comes from the host set-up steps of instance initialization; the backend's
// own Configure step is where statically addressed Prometheus scrapes are
// set up.
//
// The backend keeps no state; the instance calls it from its start-up task.
#pragma once

#include <string>

#include "configuration/configuration.h"
#include "environment/context.h"

namespace quorvand::environment::linux {

class Environment final : public environment::Backend {
 public:
  core::Result<BackendContribution> Configure(const SystemContext& ctx) override;
  // "linux"
  std::string Name() const override;
  // Never fails.
  core::Result<BackendProbe> Probe(const IdentityContext& ctx) override;
};

}  // namespace quorvand::environment::linux

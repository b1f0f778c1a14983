// Pieces of instance initialization that tests and later set-up steps use
// on their own: how backend probes merge, and which sections need procfs.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "environment/context.h"

namespace quorvand::environment {

// What the probes of all backends reported, merged in backend order.
struct probeCollection {
  std::string RuntimeFolder;
  std::string CgroupVersion;
  std::string CgroupDriver;
  std::string LoggingDriver;
  std::shared_ptr<pipeline::input::system::Info> SystemInfo;
  std::shared_ptr<pipeline::input::docker::client::Client> DockerClient;
  std::shared_ptr<pipeline::output::UserOutputFactory> UserOutputFactory;
  std::shared_ptr<HostStatsProvider> HostStats;
  std::vector<std::shared_ptr<pipeline::Pipe>> ProcStatPipes;
  std::map<std::string, std::any> HostStatsFields;
};

// Merges one probe: the configured host name wins, then the first backend
// that reports one; the info tags and base fields take the extra entries;
// host base fields and node labels are replaced; the runtime facts of the
// last backend that reports one win; process-statistics pipes accumulate;
// host-statistics fields are merged, later entries overwriting.
void mergeProbe(const BackendProbe& probe, IdentityContext& identity, probeCollection& collected);

// The enabled sections that cannot run without procfs, in this order:
// "[input.net_stats]", "[input.net_socket_table]", "[input.proc_stats]",
// "[input.disk_stats]", "[input.journald]".
std::vector<std::string> procfsSections(const configuration::Configuration& conf);

}  // namespace quorvand::environment

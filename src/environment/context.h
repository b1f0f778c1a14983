// The context records that instance initialization hands to its set-up
// steps, the runtime-backend interface, and the closer records every step
// hands back.
//
// A set-up step never sees the instance itself. It gets one of five
// records, each embedding the one before it, so that a step sees exactly
// what has been assembled by the time it runs:
//
//   RuntimeContext   build and start data
//   IdentityContext  + configuration, identity, info tags, base fields   (Backend::Probe)
//   IOContext        + the settings store and the acknowledgement database
//   PipelineContext  + the output factory and the shared pipes
//   SystemContext    + host statistics and runtime facts               (Backend::Configure)
//
// Records are passed by value; their pointer, map and interface members are
// shared with the instance and with every pipeline built from them. The
// info-tag and base-field sets are filled before any pipeline is built and
// only read afterwards.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/signal.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event.h"
#include "pipeline/event_fields.h"

namespace quorvand::configuration {
struct Configuration;
}
namespace quorvand::settings {
class Store;
}
// Types of subsystems that hand their values through the records; the
// records only carry them.
namespace quorvand::pipeline::input::file::db {
class AckDB;
}
namespace quorvand::pipeline::input::docker::client {
class Client;
}
namespace quorvand::pipeline::input::system {
class Info;
}
namespace quorvand::pipeline::input::system::cgroup {
class Root;
}
namespace quorvand::pipeline::input::system::netsockettable {
class IPResolver;
}
namespace quorvand::pipeline::pipes::thruput {
struct Rule;
}
namespace quorvand::pipeline::output {
class Factory;
class UserOutputFactory;
}

namespace quorvand::environment {

// A named resource with the shutdown order it closes at (smaller orders
// first). Every set-up step returns its resources as such records.
struct ContextClosable {
  int Order = 0;
  std::string Name;
  std::shared_ptr<pipeline::Closer> Closer;
};

// A closer whose work goes on after Close returned: Done is closed when it
// has finished, and the shutdown group waits for it too.
class RunsOn {
 public:
  virtual ~RunsOn() = default;
  virtual core::Signal Done() = 0;
};

struct RuntimeContext {
  std::string HTTPUserAgent;
  std::string Version;
  core::WallTime BuildAt{};
  core::WallTime StartedAt{};
};

struct IdentityContext : RuntimeContext {
  // The daemon's: it ends at the shutdown signal. What a step asks of a
  // peer before the daemon runs (a probe's look-ups) is asked under it, so
  // that a stop during start-up does not wait for a peer that never answers.
  core::Context Context = core::Background();
  std::shared_ptr<const configuration::Configuration> Configuration;
  std::string InstanceID;
  core::WallTime CreatedAt{};
  std::shared_ptr<pipeline::EventFields> InfoTags;
  std::shared_ptr<pipeline::EventFields> BaseFields;
  std::shared_ptr<pipeline::EventFields> HostBaseFields;  // may be null
  // Host is the agent's host name as far as known.
  pipeline::EventAnnotations Annotations;
  std::shared_ptr<const std::map<std::string, std::string>> NodeLabels;  // may be null
};

struct IOContext : IdentityContext {
  std::shared_ptr<settings::Store> Settings;
  std::shared_ptr<pipeline::input::file::db::AckDB> AckDB;
  core::Duration AckDBCleanup{0};
  // Where caches in the data path are made: the path through the daemon's
  // held data folder when it gave one, else [general] dataPath.
  std::string DataFolderPath;
};

struct PipelineContext : IOContext {
  std::shared_ptr<pipeline::output::Factory> OutputFactory;
  std::shared_ptr<pipeline::output::UserOutputFactory> UserOutputFactory;  // may be null
  std::shared_ptr<pipeline::PipeBuilder> GlobalThruput;                // may be null
  std::shared_ptr<pipeline::PipeBuilder> TimeCorrection;               // may be null
  std::vector<std::shared_ptr<pipeline::Pipe>> MessagePipes;
  std::vector<std::shared_ptr<const pipeline::pipes::thruput::Rule>> ThruputExemptRules;
};

class HostStatsProvider;

struct SystemContext : PipelineContext {
  std::shared_ptr<HostStatsProvider> HostStats;  // may be null: see hostStats()
  std::shared_ptr<pipeline::input::system::Info> SystemInfo;
  std::shared_ptr<pipeline::input::system::cgroup::Root> CgroupRoot;
  std::string CgroupVersion;
  std::string CgroupDriver;
  std::shared_ptr<pipeline::input::system::netsockettable::IPResolver> IPResolver;
  std::string RuntimeFolder;
  std::string LoggingDriver;
  std::map<std::string, std::any> HostStatsFields;
  std::shared_ptr<pipeline::input::docker::client::Client> DockerClient;  // may be null
  std::vector<std::shared_ptr<pipeline::Pipe>> ProcStatPipes;

  // HostStats when set, else the default provider CgroupHostStats
  // (host_stats.h); never null.
  std::shared_ptr<HostStatsProvider> hostStats() const;
};

// What the host-statistics set-up hands to a provider's HostInput.
struct HostInputOptions {
  std::shared_ptr<pipeline::input::system::Info> SystemInfo;
  std::shared_ptr<pipeline::input::system::cgroup::Root> CgroupRoot;
  pipeline::EventAnnotations Annotations;
  core::Duration Interval{0};
  std::shared_ptr<pipeline::EventFields> Fields;
  std::string Prefix;
  std::vector<pipeline::EventMetricValue> IndexMetrics;
  std::map<std::string, bool> IndexOmit;
};

// Where host statistics come from: the default reads the host's procfs and
// cgroups; a runtime backend may supply its own.
class HostStatsProvider {
 public:
  virtual ~HostStatsProvider() = default;
  virtual core::Result<std::shared_ptr<pipeline::input::system::cgroup::Root>> CgroupRoot(
      const std::shared_ptr<pipeline::input::system::Info>& info, const std::string& cgroupPath,
      const std::string& cgroupVersion) = 0;
  virtual core::Result<std::shared_ptr<pipeline::Input>> HostInput(const HostInputOptions& options) = 0;
  // Whether the host has a process filesystem.
  virtual bool Procfs() = 0;
  virtual core::Result<std::shared_ptr<pipeline::input::system::Info>> SystemInfo(const std::string& procPath) = 0;
};

// What a backend found before anything is built. Every member is optional:
// an empty one reports nothing.
struct BackendProbe {
  std::string Hostname;
  std::string RuntimeFolder;
  std::string CgroupVersion;
  std::string CgroupDriver;
  std::string LoggingDriver;
  std::shared_ptr<HostStatsProvider> HostStats;
  std::shared_ptr<pipeline::input::system::Info> SystemInfo;
  std::shared_ptr<pipeline::input::docker::client::Client> DockerClient;
  std::shared_ptr<pipeline::output::UserOutputFactory> UserOutputFactory;
  std::map<std::string, pipeline::FieldValue> InfoTagsExtra;
  std::map<std::string, pipeline::FieldValue> BaseFieldsExtra;
  std::shared_ptr<pipeline::EventFields> HostBaseFields;
  std::map<std::string, std::any> HostStatsFields;
  std::shared_ptr<const std::map<std::string, std::string>> NodeLabels;
  std::vector<std::shared_ptr<pipeline::Pipe>> ProcStatPipes;
};

// What a backend's Configure built: its closers.
struct BackendContribution {
  std::vector<ContextClosable> Closers;
};

// A runtime backend (linux, macos, docker, kubernetes). The instance calls
// Probe on every backend first, in the daemon's order, and Configure on
// every backend once the host inputs are set up. Called from the start-up
// task only.
class Backend {
 public:
  virtual ~Backend() = default;
  // Builds the backend's pipelines and watchers; returns their closers or
  // the error that ends initialization.
  virtual core::Result<BackendContribution> Configure(const SystemContext& ctx) = 0;
  // "linux", "macos", "docker", "kubernetes".
  virtual std::string Name() const = 0;
  // Reports what the backend found; an error ends initialization.
  virtual core::Result<BackendProbe> Probe(const IdentityContext& ctx) = 0;
};

}  // namespace quorvand::environment

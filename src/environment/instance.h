// Instance: the assembled agent of one daemon run.
//
// The daemon creates the instance once per start with NewInstance (which
// never fails), then calls Initialize, which builds everything the agent
// runs: it probes the runtime backends, starts the HTTP server, registers
// the outputs, starts the process-metrics collector, sets up the host
// inputs and lets every backend build its pipelines. Every resource is
// filed as a named closer with a shutdown order in the instance's shutdown
// group, which the daemon drains with ShutdownAll at the end (or after a
// failed Initialize).
//
//   auto inst = environment::NewInstance(std::move(options));
//   if (auto r = inst->Initialize(ctx); !r) { inst->ShutdownAll(drainCtx); return r; }
//   ...
//   inst->ShutdownAll(shutdownCtx);
//
// NewInstance also exports the instance's identity and build data into the
// process environment (QUORVAND_INSTANCE_ID, QUORVAND_VERSION,
// QUORVAND_BUILD_DATE, QUORVAND_INSTANCE_RUNTIME_ID, QUORVAND_ARCH), so
// that child processes inherit them: call it on the start-up task before
// other threads read the environment.
//
// Initialize runs once, on one task. ShutdownAll may be called from any
// task.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "core/context.h"
#include "core/database/handle.h"
#include "core/error.h"
#include "core/generator/generator.h"
#include "environment/context.h"
#include "environment/outputs.h"
#include "environment/shutdown.h"
#include "pipeline/event_fields.h"

namespace quorvand::environment {

// Reads EC2 instance-metadata items: argument the map from field name to
// metadata path; result the items that could be read, and an error to log
// (the items read are kept also then).
using EC2MetadataRetriever = std::function<std::pair<std::map<std::string, std::string>, std::optional<core::Error>>(
    const std::map<std::string, std::string>& paths)>;

// The metadata client of this build, or an empty function while the build
// has none (base fields then carry no metadata and a warning says why).
EC2MetadataRetriever DefaultEC2MetadataRetriever();

// What NewInstance takes.
struct InstanceOptions {
  std::shared_ptr<const configuration::Configuration> Configuration;
  // The state database; closed as "db" at order 6000.
  core::database::Handle DB;
  // The acknowledgement database handed to the set-ups; closed as "ackDB"
  // at order 5999 (nothing is filed when it is null).
  std::shared_ptr<pipeline::input::file::db::AckDB> AckDB;
  core::Duration AckDBCleanup{0};
  std::shared_ptr<settings::Store> Settings;
  std::string InstanceID;
  core::WallTime CreatedAt{};
  std::vector<std::shared_ptr<Backend>> Backends;
  // A path that reaches the data folder the daemon holds open (its
  // /proc/self/fd entry), so that caches made in the data path land in the
  // folder that was checked; empty: [general] dataPath.
  std::string DataFolderPath;

  // The output builders of this build (DefaultOutputKit() unless set).
  std::optional<OutputKit> Outputs;
  // The EC2 metadata client (DefaultEC2MetadataRetriever() unless set).
  std::optional<EC2MetadataRetriever> EC2Metadata;
};

class Instance {
 public:
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Turns the created instance into a running agent (see the file
  // comment). The error is the failing step's own; what was started before
  // it stays filed in the shutdown group. A ctx that ended during the HTTP
  // server and output set-up ends it with ctx's error.
  core::Result<void> Initialize(const core::Context& ctx);

  // Drains the shutdown group with ctx.
  void ShutdownAll(const core::Context& ctx);

  // Files closers into the shutdown group under their orders.
  void addCloser(const ContextClosable& c);
  void addClosers(const std::vector<ContextClosable>& cs);

  const ShutdownGroup& shutdownGroup() const { return shutdown_; }

  std::shared_ptr<const configuration::Configuration> Configuration;
  std::shared_ptr<pipeline::EventFields> InfoTags;
  std::shared_ptr<pipeline::input::docker::client::Client> DockerClient;
  std::string InstanceID;
  core::WallTime CreatedAt{};
  core::WallTime BuildAt{};
  std::string Version;

  // Set by Initialize once the outputs are registered.
  std::shared_ptr<pipeline::output::Factory> outputFactory() const { return outputFactory_; }
  // The base fields and host annotation shared with every pipeline.
  const std::shared_ptr<pipeline::EventFields>& baseFields() const { return initialBaseFields_; }
  const pipeline::EventAnnotations& annotations() const { return initialAnnotations_; }
  const std::string& httpUserAgent() const { return initialHTTPClient_; }
  core::WallTime startedAt() const { return initialStartedAt_; }

 private:
  friend std::unique_ptr<Instance> NewInstance(InstanceOptions options);
  Instance() = default;

  std::shared_ptr<settings::Store> settings_;
  std::string dataFolderPath_;
  std::shared_ptr<pipeline::input::file::db::AckDB> ackDB_;
  core::Duration ackDBCleanup_{0};
  std::vector<std::shared_ptr<Backend>> backends_;
  std::string initialHTTPClient_;
  core::WallTime initialStartedAt_{};
  pipeline::EventAnnotations initialAnnotations_;
  std::shared_ptr<pipeline::EventFields> initialBaseFields_;
  std::shared_ptr<pipeline::EventFields> initialHostBaseFields_;
  ShutdownGroup shutdown_;
  OutputKit outputs_;
  std::shared_ptr<pipeline::output::Factory> outputFactory_;
};

// Creates the instance (see the file comment); never fails.
std::unique_ptr<Instance> NewInstance(InstanceOptions options);

// The build time of the release record; the current time when the record
// has none.
core::WallTime BuildTime();

// One field per [general] `fields.<name>` key; each value has its ${NAME}
// references expanded, those to `extra` first, then those to the process
// environment.
std::shared_ptr<pipeline::EventFields> GeneralFields(const configuration::GeneralConfig& general,
                                                     const std::map<std::string, std::string>& extra);

// The info tags of an instance: instance_id, created_at, cpu_count,
// environment, addon, quorvand_version.
std::shared_ptr<pipeline::EventFields> buildInfoTags(const configuration::Configuration& conf,
                                                     const std::string& instanceID, core::WallTime createdAt,
                                                     const std::string& version);

// The base fields of [general]: its fields. keys, then the EC2 metadata
// items it names (retrieved with `retrieve`), which win over equal names.
std::shared_ptr<pipeline::EventFields> buildBaseFields(const configuration::GeneralConfig& general,
                                                       const EC2MetadataRetriever& retrieve);

// A variable given to child processes; perStart ones change with the
// instance or with every start.
struct processVar {
  std::string name;
  std::string value;
  bool perStart = false;
};

// The five variables, in order: QUORVAND_INSTANCE_ID, QUORVAND_VERSION,
// QUORVAND_BUILD_DATE (YYYYMMDD), QUORVAND_INSTANCE_RUNTIME_ID (a fresh
// version-4 UUID at every call), QUORVAND_ARCH.
std::vector<processVar> processEnv(const std::string& instanceID, const std::string& version,
                                   core::WallTime buildAt);

// Sets all five in the process environment.
void exportProcessEnvVars(const std::string& instanceID, const std::string& version, core::WallTime buildAt);

// Sets only the variables that do not change per start (version, build
// date, architecture); for commands that run no instance.
void ExportBuildEnv();

// Sets one variable; a failure is logged at debug level and ignored.
void setProcessEnv(const std::string& name, const std::string& value, bool perStart);

// "amd64" on x86-64, "arm64" on AArch64, ...: the architecture the
// executable is built for, in the names operators know from container
// images.
std::string_view BuildArch();

// The number of logical CPUs this process may run on.
int UsableCPUs();

// A fresh random (version 4) UUID in its 36-character text form.
using core::generator::NewUUIDv4;

}  // namespace quorvand::environment

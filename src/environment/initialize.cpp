// Instance::Initialize: the steps that turn a created instance into a
// running agent, in their fixed order. Every step files its closers into
// the shutdown group as soon as it returns, so a failure part-way leaves a
// group that closes exactly what was started.
#include "core/log/logger.h"
#include "environment/diagnostics.h"
#include "environment/file_inputs.h"
#include "environment/host_stats.h"
#include "environment/http_server.h"
#include "environment/journald.h"
#include "environment/disk_stats.h"
#include "environment/network_stats.h"
#include "environment/initialize.h"
#include "environment/instance.h"
#include "environment/pipes.h"
#include "environment/proc_stats.h"
#include "environment/process_metrics.h"
#include "environment/quorvand_metrics.h"
#include "environment/scripts.h"
#include "environment/systemd_units.h"
#include "pipeline/builder.h"
#include "pipeline/input/file/rotated/loss_metrics.h"
#include "pipeline/input/system/netsockettable/input.h"

namespace quorvand::environment {

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("");
  return l;
}

}  // namespace

std::vector<std::string> procfsSections(const configuration::Configuration& conf) {
  std::vector<std::string> out;
  if (conf.InputNetworkStats && !conf.InputNetworkStats->Disabled) out.emplace_back("[input.net_stats]");
  if (conf.InputNetworkSocketTable && !conf.InputNetworkSocketTable->Disabled) {
    out.emplace_back("[input.net_socket_table]");
  }
  if (conf.InputProc && !conf.InputProc->Disabled) out.emplace_back("[input.proc_stats]");
  if (conf.InputDiskStats && !conf.InputDiskStats->Disabled) out.emplace_back("[input.disk_stats]");
  if (conf.InputJournald && !conf.InputJournald->Disabled) out.emplace_back("[input.journald]");
  return out;
}

void mergeProbe(const BackendProbe& probe, IdentityContext& identity, probeCollection& collected) {
  if (!probe.Hostname.empty() && identity.Annotations.Host.empty()) identity.Annotations.Host = probe.Hostname;
  for (const auto& [name, value] : probe.InfoTagsExtra) identity.InfoTags->V.insert_or_assign(name, value);
  for (const auto& [name, value] : probe.BaseFieldsExtra) identity.BaseFields->V.insert_or_assign(name, value);
  if (probe.HostBaseFields) identity.HostBaseFields = probe.HostBaseFields;
  if (probe.NodeLabels) identity.NodeLabels = probe.NodeLabels;
  if (!probe.RuntimeFolder.empty()) collected.RuntimeFolder = probe.RuntimeFolder;
  if (!probe.CgroupVersion.empty()) collected.CgroupVersion = probe.CgroupVersion;
  if (!probe.CgroupDriver.empty()) collected.CgroupDriver = probe.CgroupDriver;
  if (!probe.LoggingDriver.empty()) collected.LoggingDriver = probe.LoggingDriver;
  if (probe.SystemInfo) collected.SystemInfo = probe.SystemInfo;
  if (probe.DockerClient) collected.DockerClient = probe.DockerClient;
  if (probe.UserOutputFactory) collected.UserOutputFactory = probe.UserOutputFactory;
  if (probe.HostStats) collected.HostStats = probe.HostStats;
  collected.ProcStatPipes.insert(collected.ProcStatPipes.end(), probe.ProcStatPipes.begin(),
                                 probe.ProcStatPipes.end());
  for (const auto& [name, value] : probe.HostStatsFields) collected.HostStatsFields.insert_or_assign(name, value);
}

core::Result<void> Instance::Initialize(const core::Context& ctx) {
  const configuration::Configuration& conf = *Configuration;
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig& general = conf.General ? *conf.General : noGeneral;

  // The rotated inputs' loss counters are listed from the start, at zero,
  // whether or not an input that can lose rotated data runs yet: a scrape
  // that alerts on them must find them before the first loss.
  (void)pipeline::input::file::rotated::counters();

  // 1. The IP resolver shared by the socket-table inputs and the
  //    Kubernetes name watcher.
  auto ipResolver = pipeline::input::system::netsockettable::NewIPResolver();

  // 2. Identity.
  IdentityContext identity;
  identity.HTTPUserAgent = initialHTTPClient_;
  identity.Version = Version;
  identity.BuildAt = BuildAt;
  identity.StartedAt = initialStartedAt_;
  identity.Context = ctx;
  identity.Configuration = Configuration;
  identity.InstanceID = InstanceID;
  identity.CreatedAt = CreatedAt;
  identity.InfoTags = InfoTags;
  identity.BaseFields = initialBaseFields_;
  identity.HostBaseFields = initialHostBaseFields_;
  identity.Annotations = initialAnnotations_;

  // 3. Probes, in the daemon's order.
  probeCollection collected;
  for (const auto& backend : backends_) {
    auto probe = backend->Probe(identity);
    if (!probe) return std::unexpected(probe.error());
    mergeProbe(*probe, identity, collected);
  }

  // 4.
  DockerClient = collected.DockerClient;

  // 5. I/O.
  IOContext io;
  static_cast<IdentityContext&>(io) = identity;
  io.Settings = settings_;
  io.AckDB = ackDB_;
  io.AckDBCleanup = ackDBCleanup_;
  io.DataFolderPath = !dataFolderPath_.empty() ? dataFolderPath_ : general.DataPath;

  // 6. HTTP server.
  auto http = startHTTPServer(general.HTTPServerBinding, general.HTTPServerLog, general.HTTPServerEndpoints);
  if (!http) return std::unexpected(http.error());
  if (*http) addCloser(**http);

  // 7. Outputs.
  auto outputs = setupOutput(ctx, outputs_, collected.UserOutputFactory, identity);
  if (!outputs) return std::unexpected(outputs.error());
  outputFactory_ = outputs->Factory;
  addClosers(outputs->Closers);

  // 8. A shutdown signal during the steps above.
  if (ctx.Done()) return std::unexpected(*ctx.Err());

  // 9. Shared pipes. Pipelines leave the message pipes open; they close
  //    once, after every input.
  SharedPipes shared = setupSharedPipes(conf);
  addCloser(ContextClosable{kSharedPipesOrder, "shared-pipes", shared.Closer});

  // 10. Event counting, the one pipeline-wide pipe.
  pipeline::SetPipelineWidePipes({setupEventCount(conf)});

  // 11. Process metrics.
  addCloser(ContextClosable{3500, "process-metrics", newProcessMetricsCollector(initialStartedAt_)});

  // 12. Pipeline and system contexts.
  PipelineContext pipelines;
  static_cast<IOContext&>(pipelines) = io;
  pipelines.OutputFactory = outputFactory_;
  pipelines.UserOutputFactory = collected.UserOutputFactory;
  pipelines.GlobalThruput = shared.GlobalThruput;
  pipelines.TimeCorrection = shared.TimeCorrection;
  pipelines.MessagePipes = shared.MessagePipes;
  pipelines.ThruputExemptRules = shared.ThruputExemptRules;

  SystemContext system;
  static_cast<PipelineContext&>(system) = pipelines;
  system.HostStats = collected.HostStats;
  system.SystemInfo = collected.SystemInfo;
  system.CgroupVersion = collected.CgroupVersion;
  system.CgroupDriver = collected.CgroupDriver;
  system.RuntimeFolder = collected.RuntimeFolder;
  system.LoggingDriver = collected.LoggingDriver;
  system.HostStatsFields = collected.HostStatsFields;
  system.DockerClient = collected.DockerClient;
  system.ProcStatPipes = collected.ProcStatPipes;
  system.IPResolver = ipResolver;

  // 13. Host statistics: what they settled on is what every later step
  //     and backend sees of the host.
  {
    auto host = setupHostStats(system);
    if (!host) return std::unexpected(host.error());
    system.SystemInfo = host->SystemInfo;
    system.CgroupRoot = host->CgroupRoot;
    addClosers(host->Closers);
  }

  // 14. procfs: without it the five inputs that read it are not started.
  std::shared_ptr<HostStatsProvider> provider = system.hostStats();
  const bool procfs = provider ? provider->Procfs() : true;
  if (!procfs) {
    for (const auto& section : procfsSections(conf)) {
      logger().Warn().Printf("{} reads procfs, which this host does not have; not started", section);
    }
  }

  // 15. The host's network counters and socket table.
  if (procfs) {
    auto stats = setupHostNetworkStats(pipelines);
    if (!stats) return std::unexpected(stats.error());
    addClosers(*stats);
    auto table = setupHostNetworkSocketTable(system);
    if (!table) return std::unexpected(table.error());
    addClosers(*table);
  }

  // 16. Systemd units, then the scripted inputs, before the file inputs.
  {
    auto units = setupSystemdUnits(pipelines);
    if (!units) return std::unexpected(units.error());
    addClosers(*units);
  }
  {
    auto scripts = setupScripts(pipelines);
    if (!scripts) return std::unexpected(scripts.error());
    addClosers(*scripts);
  }
  // 17 and 18. The file inputs.
  {
    std::optional<core::Error> failed;
    addClosers(setupLogs(pipelines, failed));
    if (failed) return std::unexpected(*failed);
  }
  // 17. The host's processes.
  if (procfs) {
    auto procs = setupProcStats(system);
    if (!procs) return std::unexpected(procs.error());
    addClosers(*procs);
  }
  // 18. Mount statistics, on every host.
  {
    auto mountStats = setupMountStats(system);
    if (!mountStats) return std::unexpected(mountStats.error());
    addClosers(*mountStats);
  }
  // 19. The host's disk statistics, then the host journal.
  if (procfs) {
    auto disks = setupDiskStats(pipelines);
    if (!disks) return std::unexpected(disks.error());
    addClosers(*disks);
  }
  if (procfs) {
    auto journal = setupJournald(pipelines);
    if (!journal) return std::unexpected(journal.error());
    addClosers(*journal);
  }

  // 20. Backends, in the daemon's order.
  for (const auto& backend : backends_) {
    auto contribution = backend->Configure(system);
    if (!contribution) return std::unexpected(contribution.error());
    addClosers(contribution->Closers);
  }

  // 21. The agent's own metrics.
  {
    auto own = setupQuorvandMetrics(pipelines);
    if (!own) return std::unexpected(own.error());
    addClosers(*own);
  }

  // 22. The diagnostics checks.
  addClosers(setupDiagnostics(conf));
  return core::Ok();
}

}  // namespace quorvand::environment

/*
 * Connects the agent to a Docker or Podman engine and builds what follows its containers. Probe
 * runs first: it makes the client, asks the engine about itself, and keeps the runtime type, the
 * rootless engines and the process-statistics factory in the Environment. Configure then runs the
 * setup steps, which either return closers for pipelines already running or file factories in
 * watcherFactories_. Its last step, buildWatcher, turns those factories into one watcher over one
 * or several engines. Any failing step closes what the earlier ones started.
 */
#include "environment/docker/docker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "configuration/general.h"
#include "configuration/inputs_stats.h"
#include "core/log/logger.h"
#include "core/regexpx/regexpx.h"
#include "core/syserr.h"
#include "environment/disk_stats.h"
#include "environment/hostinventory/inventory.h"
#include "environment/prometheus_collection.h"
#include "pipeline/field_names.h"
#include "pipeline/input/docker/client/disk/client.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/input/docker/endpoints/vetter.h"
#include "pipeline/input/docker/watcher/source.h"
#include "pipeline/input/system/cgroup/cgroup.h"
#include "pipeline/input/system/info.h"
#include "pipeline/watcher/watcher.h"

namespace quorvand::environment::docker {

namespace dwatcher = ::quorvand::pipeline::input::docker::watcher;
namespace pw = ::quorvand::pipeline::watcher;

namespace {

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/environment/docker");
  return l;
}

constexpr std::string_view kUnixScheme = "unix://";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The endpoint set as the discovery source sees it.
class setEndpoints final : public dwatcher::Endpoints {
 public:
  // Shares ownership of the set with the Environment, so the source can go on using it if engines_
  // is reset.
  explicit setEndpoints(std::shared_ptr<dendpoints::Set> set) : set_(std::move(set)) {}
  void MarkGone(const dendpoints::Endpoint& e) override { set_->MarkGone(e); }
  dendpoints::Snapshot Snapshot() override { return set_->Snapshot(); }

 private:
  std::shared_ptr<dendpoints::Set> set_;
};

// An empty result means the path is unknown. cgroupOf and netNSOf report that as an error when
// they are called.
std::string procPathOf(const SystemContext& ctx) { return ctx.SystemInfo ? ctx.SystemInfo->ProcPath() : ""; }

// A failed close is logged and the loop goes on, so one bad closer does not keep the others open.
// The list ends up empty, and a second call does nothing.
void closeAll(std::vector<ContextClosable>& closers) {
  // Later steps may feed earlier ones, so close in reverse.
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) {
    if (!it->Closer) continue;
    if (auto r = it->Closer->Close(); !r)
      logger().Debug().Printf("failed to close {} after a failed start. {}", it->Name, r.error().Message());
  }
  closers.clear();
}

}  // namespace

// A configured URL gives an HTTP client, and otherwise the root folder gives a file-based one. The
// optional flag matters in one case, a unix socket that stat cannot reach: false returns the
// error, true falls through to the root folder. A failure to construct the HTTP client is an error
// with either value.
core::Result<std::shared_ptr<dclient::Client>> InitDockerClient(const configuration::Configuration& conf,
                                                                bool optional) {
  const auto& d = conf.GeneralDocker;
  if (!d || (d->URL.empty() && d->DockerRootFolder.empty())) return core::Fail("could not find docker configuration");
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig& g = conf.General ? *conf.General : noGeneral;
  if (!d->URL.empty()) {
    logger().Debug().Printf("constructing HTTP docker client");
    bool tryHTTP = true;
    if (startsWith(d->URL, kUnixScheme)) {
      const std::string path = d->URL.substr(kUnixScheme.size());
      struct stat st {};
      // This shows that the path exists, not that an engine answers on it. A socket left by a
      // stopped engine passes here and shows up in Probe, when the daemon information is
      // requested.
      if (::stat(path.c_str(), &st) != 0) {
        const core::Error cause = core::SysError("stat", path, errno);
        logger().Debug().Printf("Cannot use {} to connect to docker. {}", d->URL, cause.Message());
        if (!optional)
          return core::Fail(core::Error::Wrap("cannot connect to unix socket for docker " + d->URL +
                                                  ", make sure it is properly configured and mapped inside of the "
                                                  "Quorvand container: " + cause.Message(),
                                              cause));
        tryHTTP = false;
      }
    }
    if (tryHTTP) {
      auto c = dclient::http::NewClient(d->URL, g.FieldsPrefix, g.FieldsSeparator, d->Timeout, g.AnnotationsSubdomain,
                                        d->APIVersion, PrimaryClientLimits());
      if (!c) {
        logger().Debug().Printf("{}", c.error().Message());
        return core::Fail(core::Error::WrapPrefix("failed to create new docker client. ", c.error()));
      }
      return *c;
    }
  }
  logger().Debug().Printf("constructing file based docker client");
  std::error_code ec;
  // Counts as missing only when no folder is set or the path is known not to exist. After another
  // error, such as denied permission, missing stays false and the disk client's constructor
  // reports the problem.
  const bool missing =
      d->DockerRootFolder.empty() ||
      (!std::filesystem::exists(d->DockerRootFolder, ec) && (!ec || ec == std::errc::no_such_file_or_directory));
  if (missing) {
    logger().Debug().Printf("docker runtime does not exist on this host");
    return core::Fail("could not find docker runtime");
  }
  auto c = dclient::disk::NewClient(d->DockerRootFolder, g.FieldsPrefix, g.FieldsSeparator, g.AnnotationsSubdomain);
  if (!c) {
    logger().Debug().Printf("{}", c.error().Message());
    return core::Fail(core::Error::WrapPrefix("failed to create new docker client. ", c.error()));
  }
  return *c;
}

std::vector<dclient::http::Option> PrimaryClientLimits() {
  return {dclient::http::WithResponseLimit(kPrimaryResponseLimit), dclient::http::WithInspectLimit(kPrimaryInspectLimit),
          dclient::http::WithEventLimit(kPrimaryEventLimit), dclient::http::WithListingLimit(kPrimaryListingLimit)};
}

// The returned function captures its settings by value, so it can be called for engines found
// later, after conf is gone.
dendpoints::NewClient RootlessClients(const configuration::Configuration& conf) {
  static const configuration::GeneralConfig noGeneral;
  const configuration::GeneralConfig g = conf.General ? *conf.General : noGeneral;
  const core::Duration timeout = conf.GeneralDocker ? conf.GeneralDocker->Timeout : core::Duration{0};
  const std::string apiVersion = conf.GeneralDocker ? conf.GeneralDocker->APIVersion : "";
  return [prefix = g.FieldsPrefix, sep = g.FieldsSeparator, sub = g.AnnotationsSubdomain, timeout,
          apiVersion](const std::string& url, int uid) -> core::Result<std::shared_ptr<dclient::Client>> {
    // Both uid options get the uid passed for this endpoint, and the limits are set here instead
    // of being taken from PrimaryClientLimits.
    return dclient::http::NewClient(url, prefix, sep, timeout, sub, apiVersion,
                                    {dclient::http::WithRootlessUID(uid), dclient::http::WithPeerUID(uid),
                                     dclient::http::WithResponseLimit(16777216),
                                     dclient::http::WithInspectLimit(65536), dclient::http::WithListingLimit(10000)});
  };
}

// Returns null without an error when no rootless pattern is configured, and buildWatcher takes
// null to mean a single engine. With patterns, one scan runs before returning, so the set has been
// filled once before the background rescans start.
core::Result<std::shared_ptr<dendpoints::Set>> newEngines(const configuration::Configuration& conf,
                                                          std::shared_ptr<dclient::Client> primary) {
  std::vector<std::string> patterns;
  std::string url;
  if (const auto& d = conf.GeneralDocker) {
    url = d->URL;
    for (const auto& [name, pattern] : d->RootlessURL) patterns.push_back(pattern);
  }
  // Orders the patterns by their text, so the names they are configured under do not affect the
  // order in which the set receives them.
  std::sort(patterns.begin(), patterns.end());
  auto set = dendpoints::New(std::move(primary), url, patterns, RootlessClients(conf));
  if (!set) return core::Fail(core::Error::WrapPrefix("[general.docker] rootlessURL: ", set.error()));
  if (patterns.empty()) return std::shared_ptr<dendpoints::Set>();
  (*set)->Scan();
  return *set;
}

// Gives the uid expected to have written the engine's journal entries, or -1 for no check. The
// namespace is tested first because a uid read inside another user namespace would not match the
// recorded one. The literal is the link target of Linux's initial user namespace. An empty link
// counts as no namespace information.
int64_t engineWriterUID(const std::string& url, const std::string& nsLink) {
  if (!nsLink.empty() && nsLink != "user:[4026531837]") {
    logger().Warn().Printf(
        "quorvand runs in a user namespace ({}), where the uid the journal records for the container engine is not "
        "visible, container logs are read from the journal without checking their writer",
        nsLink);
    return -1;
  }
  if (startsWith(url, kUnixScheme)) {
    const std::string path = url.substr(kUnixScheme.size());
    struct stat st {};
    // The socket's owner stands for the engine's uid: a socket owned by 1000 gives 1000. If it
    // cannot be read, root is assumed and a warning is logged.
    if (::stat(path.c_str(), &st) != 0) {
      logger().Warn().Printf("cannot read the owner of {}, expecting the engine to write the journal as root. {}", path,
                             core::SysError("stat", path, errno).Message());
      return 0;
    }
    return static_cast<int64_t>(st.st_uid);
  }
  // A URL that is not a unix socket has no file whose owner could be read, so root is expected.
  return 0;
}

// Maps a process ID to its cgroup path. The proc path and the root are captured by value, so the
// function does not depend on ctx staying alive. With "/proc" and pid 42 it reads under
// "/proc/42". On version 2 the path found there is resolved through the root, otherwise it is
// returned as read.
std::function<core::Result<std::string>(int pid)> cgroupOf(const SystemContext& ctx) {
  const std::string proc = procPathOf(ctx);
  auto root = ctx.CgroupRoot;
  return [proc, root](int pid) -> core::Result<std::string> {
    // Checked on each call, so buildWatcher can set up the vetter without a known tree and the
    // error appears when a container is vetted.
    if (!root || proc.empty()) return core::Fail("the cgroup tree is not known");
    const bool v2 = root->Version() == "2";
    auto path = pipeline::input::system::ProcessCgroupPath(proc + "/" + std::to_string(pid), v2);
    if (!path) return std::unexpected(path.error());
    if (v2) return root->ResolveV2Path(*path);
    return *path;
  };
}

// Returns the target of the process's ns/net link as text. Linux gives processes in the same
// network namespace the same target, so two results can be compared as strings.
std::function<core::Result<std::string>(int pid)> netNSOf(const SystemContext& ctx) {
  const std::string proc = procPathOf(ctx);
  return [proc](int pid) -> core::Result<std::string> {
    if (proc.empty()) return core::Fail("the host's /proc is not known");
    const std::string link = proc + "/" + std::to_string(pid) + "/ns/net";
    std::error_code ec;
    auto target = std::filesystem::read_symlink(link, ec);
    if (ec) return core::Fail(core::SysError("readlink", link, ec.value()));
    return target.string();
  };
}

// The task's function holds its own reference to the set, so the set stays alive while Run uses
// it.
rescans::rescans(std::shared_ptr<dendpoints::Set> set) {
  // From the process's background context, not an instance's: the closer
  // alone ends them.
  task_.Start(core::Background(), [set = std::move(set)](const core::Context& ctx) { set->Run(ctx); });
}

// Ends the task when the object is dropped without Close. After Close this is a second Stop.
rescans::~rescans() { task_.Stop(); }

core::Result<void> rescans::Close() {
  task_.Stop();
  return core::Ok();
}

std::unique_ptr<rescans> startRescans(std::shared_ptr<dendpoints::Set> set) {
  return std::make_unique<rescans>(std::move(set));
}

// The rescans may be null, which is the case when no rootless engines are configured.
withRescans::withRescans(std::unique_ptr<pw::Watcher> w, std::unique_ptr<rescans> r)
    : w_(std::move(w)), rescans_(std::move(r)) {}

withRescans::~withRescans() = default;

// The watcher closes first, so the endpoint set is still being refreshed while its source shuts
// down. The rescans are stopped even when the watcher fails to close, and the watcher's result is
// the one returned.
core::Result<void> withRescans::Close() {
  auto err = w_->Close();
  if (rescans_) rescans_->Close();
  return err;
}

// Follows the watcher alone. The rescans do not end by themselves and do not affect this signal.
core::Signal withRescans::Done() { return w_->Done(); }

std::string Environment::Name() const { return "docker"; }

// The name is copied first because f is moved in the emplace call and could not be asked
// afterwards. A second factory under the same name is treated as a programming error and logged as
// fatal.
void Environment::fileFactory(std::shared_ptr<pw::Factory> f) {
  const std::string name = f->Name();
  if (!watcherFactories_.emplace(name, std::move(f)).second)
    logger().Fatal().Printf("internal: duplicate docker watcher factory: {}", name);
}

// Must run before Configure, which relies on the runtime type, the engines and the
// process-statistics factory left here. An empty probe, without a client, means that Docker is
// optional and absent, and Configure then contributes nothing.
core::Result<BackendProbe> Environment::Probe(const IdentityContext& ctx) {
  static const configuration::Configuration noConfiguration;
  const configuration::Configuration& conf = ctx.Configuration ? *ctx.Configuration : noConfiguration;
  // This and the resets below drop the state of an earlier probe. Factories left in the map would
  // otherwise be filed twice and reach the fatal error in fileFactory.
  probedType_ = conf.General ? conf.General->Environment : "";
  watcherFactories_.clear();
  engines_.reset();
  procstatsFactory_.reset();
  const bool main = probedType_ == "docker";
  // Not simply the opposite of main: an add-on whose environment is "docker" has both true.
  // InitDockerClient is then told that a missing socket is an error, and that error is logged here
  // and turned into an empty probe.
  const bool optional = !main || (conf.General && conf.General->Addon);

  // 1-2. The client.
  auto client = InitDockerClient(conf, !main);
  if (!client) {
    if (!optional) return std::unexpected(client.error());
    logger().Debug().Printf("failed to configure docker. {}", client.error().Message());
    return BackendProbe{};
  }

  // 3. The daemon information. Where Docker is optional, an engine that
  // does not answer (a socket left by a stopped engine) must not stop the
  // agent: it runs without Docker.
  auto info = (*client)->GetDaemonInfo();
  // Covers two failures, an error from the call and a success that carries no information, and
  // gives both one cause to report.
  if (!info || !*info) {
    const core::Error cause = info ? core::Error("no daemon information") : info.error();
    logger().Debug().Printf("{}", cause.Message());
    if (optional) {
      logger().Debug().Printf("failed to configure docker. failed to get docker hostname. {}", cause.Message());
      return BackendProbe{};
    }
    return core::Fail(core::Error::WrapPrefix("failed to get docker hostname. ", cause));
  }
  dclient::DaemonInfo di = **info;
  // Podman's compatible /info names no log driver; its own API does, and
  // containers that log to files are read only when that is known.
  if (di.IsPodman() && di.LoggingDriver.empty()) {
    if (auto d = podmanLogDriver(**client); d)
      di.PodmanLogDriver = *d;
    else
      logger().Debug().Printf("cannot read the log driver of the podman engine: {}", d.error().Message());
  }

  // 4.
  logger().Debug().Printf("Docker cgroup = {} ({}), root = {}", di.CgroupDriver, di.CgroupVersion, di.DockerRootDir);

  // 5.
  BackendProbe probe;
  probe.DockerClient = *client;
  if (!di.KernelVersion.empty()) probe.InfoTagsExtra["kernel_version"] = di.KernelVersion;
  if (!di.ServerVersion.empty()) probe.InfoTagsExtra["docker_version"] = di.ServerVersion;
  probe.InfoTagsExtra["docker_engine"] = std::string(di.IsPodman() ? "podman" : "docker");
  // Tested before the cast, since a negative value would become a huge unsigned one. Zero is left
  // out as well.
  if (di.MemTotal > 0) probe.InfoTagsExtra["mem_total"] = static_cast<uint64_t>(di.MemTotal);
  if (!di.OperatingSystem.empty()) probe.InfoTagsExtra["operating_system"] = di.OperatingSystem;
  // With "_" as separator the keys below become "docker_version" and "docker_labels".
  const std::string sep(pipeline::FieldsSeparator());
  if (!di.ServerVersion.empty()) probe.BaseFieldsExtra["docker" + sep + "version"] = di.ServerVersion;
  if (!di.Labels.empty()) probe.BaseFieldsExtra["docker" + sep + "labels"] = di.Labels;

  // 6. Only as the main runtime.
  if (main) {
    for (auto& [name, value] : hostinventory::Read(HostProcPath(conf)).Fields("docker"))
      probe.HostStatsFields.emplace(name, std::move(value));
    probe.Hostname = di.Name;
    probe.CgroupVersion = di.CgroupVersion;
    probe.CgroupDriver = di.CgroupDriver;
    probe.RuntimeFolder = conf.GeneralDocker ? conf.GeneralDocker->DockerRootFolder : "";
    // An error from the rootless patterns is returned even for an add-on, since it comes from the
    // configuration and not from an absent engine.
    auto engines = newEngines(conf, *client);
    if (!engines) return std::unexpected(engines.error());
    engines_ = *engines;
  }

  // 7.
  probe.LoggingDriver = di.EffectiveLoggingDriver();

  // 8. The process-statistics factory.
  if (auto r = setupProcStats(conf, probe); !r) return std::unexpected(r.error());

  return probe;
}

// Runs the steps in order and stops at the first error. Steps that return closers have running
// pipelines, while the others file factories that take effect in step 12. The watcher is therefore
// built last, after every factory is in the map.
core::Result<BackendContribution> Environment::Configure(const SystemContext& ctx) {
  // 1. Nothing to follow without a client (Docker optional and absent).
  if (!ctx.DockerClient || !ctx.Configuration) return BackendContribution{};
  std::vector<ContextClosable> closers;
  // Captures closers by reference, so it sees all that was added up to the failing step. Factories
  // already filed stay in the map until the next Probe clears it.
  auto fail = [&](core::Error err) -> core::Result<BackendContribution> {
    // What earlier steps started must not outlive a failed start.
    closeAll(closers);
    return std::unexpected(std::move(err));
  };

  // 2. Process statistics.
  if (procstatsFactory_) fileFactory(procstatsFactory_);
  // 3. Docker events.
  auto events = setupDockerEvents(ctx);
  if (!events) return fail(events.error());
  // Moved into the common list before the next step runs, so a later failure closes these too.
  for (auto& c : *events) closers.push_back(std::move(c));
  // 4. Engine API objects.
  {
    auto api = setupDockerAPI(ctx);
    if (!api) return fail(api.error());
    for (auto& c : *api) closers.push_back(std::move(c));
  }
  // 5. Container statistics.
  if (auto r = setupStats(ctx); !r) return fail(r.error());
  // 6. Network statistics.
  if (auto r = setupNetStats(ctx); !r) return fail(r.error());
  // 7. Socket tables.
  if (auto r = setupNetSocketTable(ctx); !r) return fail(r.error());
  // 8. Application logs.
  if (auto r = setupApplicationLogs(ctx); !r) return fail(r.error());
  // 9. Container logs.
  if (auto r = setupContainerLogs(ctx); !r) return fail(r.error());

  // 10. Static Prometheus scrapes, as the main runtime only.
  if (probedType_ == "docker") {
    auto prometheus = SetupPrometheusCollection(nullptr, nullptr, ctx.Annotations.Host, ctx);
    if (!prometheus) return fail(prometheus.error());
    for (auto& c : *prometheus) closers.push_back(std::move(c));
  }

  // 11. Automatic Prometheus scrapes.
  if (auto r = setupPrometheusAuto(ctx); !r) return fail(r.error());

  // 12. The watcher.
  auto w = buildWatcher(ctx);
  if (!w) return fail(w.error());
  // An empty optional means that no factory was filed. When present, the watcher goes last in the
  // list, and closing in reverse ends it first.
  if (*w) closers.push_back(std::move(**w));
  return BackendContribution{std::move(closers)};
}

core::Result<std::optional<ContextClosable>> Environment::buildWatcher(const SystemContext& ctx) {
  if (watcherFactories_.empty()) {
    logger().Debug().Printf("no watcher factories added");
    return std::optional<ContextClosable>{};
  }
  const configuration::Configuration& conf = *ctx.Configuration;
  static const configuration::GeneralDockerConfig noDocker;
  const configuration::GeneralDockerConfig& d = conf.GeneralDocker ? *conf.GeneralDocker : noDocker;

  std::vector<std::shared_ptr<pw::Factory>> factories;
  // The pointers are shared, so the factories stay in the Environment's map as well as in the
  // watcher.
  for (const auto& [name, f] : watcherFactories_) factories.push_back(f);

  // Takes 80 percent of the timeout: 30s gives 24s. The division is on whole ticks, so a timeout
  // of one tick also gives zero (1 * 8 / 10) and is refused like a timeout of 0.
  const core::Duration interval(d.Timeout.count() * 8 / 10);
  if (interval == core::Duration::zero()) return core::Fail("general docker configuration cannot have 0 timeout");
  sourceInterval_ = interval;

  const core::regexpx::Regexp nameFilter(d.ContainersNameFilter);
  // Stays empty without a configured filter, and both uses below test for that before installing
  // it.
  std::function<bool(const std::string&)> names;
  if (nameFilter) names = [nameFilter](const std::string& name) { return nameFilter.Match(name); };

  // A result has to hold something from the start. Both branches below replace this placeholder.
  core::Result<std::shared_ptr<dwatcher::Source>> source = core::Fail("no source");
  if (!engines_) {
    source = dwatcher::NewSource(ctx.DockerClient, interval);
  } else {
    auto vetter = std::make_shared<dendpoints::Vetter>();
    vetter->CgroupOf = cgroupOf(ctx);
    vetter->NetNSOf = netNSOf(ctx);
    std::vector<dwatcher::SourceOption> options{
        dwatcher::WithRootlessMaxContainers(static_cast<int>(d.RootlessMaxContainers))};
    // The same name filter goes to the source for rootless engines and, below, to the watcher for
    // objects from any engine.
    if (names) options.push_back(dwatcher::WithRootlessNameFilter(names));
    source = dwatcher::NewMultiSource(
        std::make_shared<setEndpoints>(engines_),
        [vetter](const dendpoints::Endpoint& e, const dclient::ContainerInfo& c) -> core::Result<void> {
          // The source hands over records it has not shared yet; vetting
          // trims them in place.
          return vetter->Vet(e, const_cast<dclient::ContainerInfo&>(c));
        },
        interval, options);
  }
  if (!source) {
    logger().Debug().Printf("failed to construct watcher source. {}", source.error().Message());
    return std::unexpected(source.error());
  }

  pw::Config wc;
  wc.Name = "docker_watcher";
  wc.Source = *source;
  wc.Factories = std::move(factories);
  if (names)
    wc.Filter = [names](const pw::Object& o) {
      const auto* c = dynamic_cast<const dclient::ContainerInfo*>(&o);
      // An object that is not a container record passes, because the name filter has nothing to
      // compare it with.
      return c == nullptr || names(c->Name);
    };
  const core::Duration shutdown = conf.General ? conf.General->ShutdownTimeout : core::Duration{0};
  // A zero or negative shutdown timeout is passed as -1, so the watcher does not receive 0 as a
  // drain time.
  wc.ShutdownDrainTimeout = shutdown > core::Duration::zero() ? shutdown : core::Duration(-1);
  // Copied before wc is moved into the watcher on the next line.
  drainTimeout_ = wc.ShutdownDrainTimeout;
  auto w = pw::New(std::move(wc));
  if (!w) {
    logger().Debug().Printf("failed to construct docker watcher. {}", w.error().Message());
    return std::unexpected(w.error());
  }
  std::unique_ptr<rescans> r;
  // Started after the watcher was built, so a failed construction leaves no background task to
  // stop.
  if (engines_) r = startRescans(engines_);
  // One closer covers the watcher and the rescans, so callers cannot end one and leave the other
  // running.
  return std::optional<ContextClosable>(ContextClosable{
      .Order = 100, .Name = "dockerwatcher", .Closer = std::make_shared<withRescans>(std::move(*w), std::move(r))});
}

}  // namespace quorvand::environment::docker

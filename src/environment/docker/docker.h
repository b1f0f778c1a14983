// The Docker runtime backend (environment "docker", and beside the
// Kubernetes backend when [general.docker] enableOwnWatcher is on): the
// agent follows the containers of a Docker or Podman engine, and of the
// rootless Podman engines of ordinary users.
//
//   auto env = std::make_shared<docker::Environment>();
//   auto probe = env->Probe(identity);          // client, daemon information, endpoint set
//   auto contribution = env->Configure(system); // per-container factories, then the watcher
//
// Probe chooses the engine client (the Engine API over [general.docker]
// url, else the on-disk client over dockerRootFolder), reads the daemon
// information and reports it as tags and fields. Configure runs the set-up
// steps in a fixed order, each filing its factory, and ends with the one
// object watcher "docker_watcher" over all of them; its closer is
// "dockerwatcher", order 100. Outside the "docker" environment (and for an
// addon) Docker is optional: an engine that cannot be reached is logged at
// debug and the backend does nothing.
//
// Probe and Configure run once each, on the instance's start-up task. Log
// lines go to "quorvand/environment/docker".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "configuration/configuration.h"
#include "core/context.h"
#include "core/signal.h"
#include "core/task.h"
#include "environment/context.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/input/docker/endpoints/endpoints.h"
#include "pipeline/watcher/contracts.h"

namespace quorvand::pipeline::watcher {
class Watcher;
}

namespace quorvand::environment::docker {

namespace dclient = ::quorvand::pipeline::input::docker::client;
namespace dendpoints = ::quorvand::pipeline::input::docker::endpoints;

// Chooses and builds the engine client: the Engine API client when
// [general.docker] url is set (a unix:// socket must exist), else the
// on-disk client of dockerRootFolder. With `optional` a missing socket
// falls through to the on-disk client instead of failing.
core::Result<std::shared_ptr<dclient::Client>> InitDockerClient(const configuration::Configuration& conf,
                                                                bool optional);

// What the primary engine's client reads at most: a trusted engine can
// still answer without end (a fault, a proxy in front of it), and what it
// answers is held in memory. 64 MiB holds the listing of tens of thousands
// of containers; an inspect answer rarely passes 100 KiB, an event a few,
// but a container with thousands of environment entries, mounts or labels
// answers a few MiB, and an answer past the cap leaves it unread.
inline constexpr int64_t kPrimaryResponseLimit = 64 << 20;
inline constexpr int64_t kPrimaryInspectLimit = 16 << 20;
inline constexpr int64_t kPrimaryEventLimit = 1 << 20;
inline constexpr int kPrimaryListingLimit = 50000;
// The client options of those limits.
std::vector<dclient::http::Option> PrimaryClientLimits();

// The constructor of rootless engines' clients: peer-checked, keyed by the
// uid and bounded in what they read.
dendpoints::NewClient RootlessClients(const configuration::Configuration& conf);

// The endpoint set over the primary client, scanned once; null without
// rootless patterns. "[general.docker] rootlessURL: <cause>" on a bad one.
core::Result<std::shared_ptr<dendpoints::Set>> newEngines(const configuration::Configuration& conf,
                                                          std::shared_ptr<dclient::Client> primary);

// A Podman engine's own default log driver, "host"."logDriver" of its
// /libpod/info answer (read up to 1 MiB): the driver its compatible /info
// does not name. An error when the engine does not answer so.
core::Result<std::string> podmanLogDriver(dclient::Client& client);

// The uid the journal records for the engine's entries: -1 (no check, with
// a warning) when the agent runs in a user namespace other than the host's
// (nsLink is the target of /proc/self/ns/user, empty when unreadable), the
// owner of a unix:// socket (0, with a warning, when it cannot be read),
// else 0.
int64_t engineWriterUID(const std::string& url, const std::string& nsLink);

// The cgroup path of a host process (resolved against the version-2 root),
// and its network-namespace link; for the vetting of rootless containers.
std::function<core::Result<std::string>(int pid)> cgroupOf(const SystemContext& ctx);
std::function<core::Result<std::string>(int pid)> netNSOf(const SystemContext& ctx);

// Whether the network of a rootless engine's process may be read: the
// vetter's Confirm over cgroupOf and netNSOf.
std::function<core::Result<void>(int uid, int32_t pid)> rootlessConfirm(const SystemContext& ctx);

// The periodic rescans of an endpoint set, on a task of their own.
class rescans {
 public:
  explicit rescans(std::shared_ptr<dendpoints::Set> set);
  ~rescans();
  // Ends the rescans and waits for the task; never fails.
  core::Result<void> Close();

 private:
  // Its context is the cancellable one, its Finished signal the "done".
  core::Task task_;
};
std::unique_ptr<rescans> startRescans(std::shared_ptr<dendpoints::Set> set);

// The watcher's closer: closes the watcher, then the rescans (when there
// are any), and returns the watcher's error. The shutdown group waits for
// the watcher's reads through Done.
class withRescans final : public pipeline::Closer, public RunsOn {
 public:
  withRescans(std::unique_ptr<pipeline::watcher::Watcher> w, std::unique_ptr<rescans> r);
  ~withRescans() override;
  core::Result<void> Close() override;
  core::Signal Done() override;

 private:
  std::unique_ptr<pipeline::watcher::Watcher> w_;
  std::unique_ptr<rescans> rescans_;
};

class Environment final : public environment::Backend {
 public:
  Environment() = default;

  // "docker"
  std::string Name() const override;
  core::Result<BackendProbe> Probe(const IdentityContext& ctx) override;
  // The set-up steps in their fixed order, then the watcher. A failing step
  // closes what the steps before it started and returns its error.
  core::Result<BackendContribution> Configure(const SystemContext& ctx) override;

  // Files f under f->Name(); a taken name is fatal ("internal: duplicate
  // docker watcher factory: <name>").
  void fileFactory(std::shared_ptr<pipeline::watcher::Factory> f);
  const std::map<std::string, std::shared_ptr<pipeline::watcher::Factory>>& watcherFactories() const {
    return watcherFactories_;
  }
  const std::string& probedType() const { return probedType_; }
  const std::shared_ptr<dendpoints::Set>& engines() const { return engines_; }

  // Probe step 8: the process-statistics factory (filed at Configure step
  // 2) and its enrich pipe (handed out in probe.ProcStatPipes), when
  // [input.proc_stats] is enabled.
  core::Result<void> setupProcStats(const configuration::Configuration& conf, BackendProbe& probe);
  // Step 5: the container-stats factory, when [input.system_stats] has
  // cgroup statistics enabled.
  core::Result<void> setupStats(const SystemContext& ctx);
  // Step 3: the Docker events pipeline "events-collector" and its closer
  // "docker-events" (order 100); none when the section is missing, has no
  // type or is disabled, or there is no client.
  core::Result<std::vector<ContextClosable>> setupDockerEvents(const SystemContext& ctx);
  // Step 4: one Engine API objects input per [input.docker_api::<name>]
  // section, in a pipeline "<name>-collector" with a closer of that name at
  // order 100. A pipeline that cannot be built closes the ones built before
  // it and fails with its error.
  core::Result<std::vector<ContextClosable>> setupDockerAPI(const SystemContext& ctx);
  // Steps 6 and 7: the network-statistics and socket-table factories, when
  // [input.net_stats] / [input.net_socket_table] are enabled.
  core::Result<void> setupNetStats(const SystemContext& ctx);
  core::Result<void> setupNetSocketTable(const SystemContext& ctx);
  // Step 11: the Prometheus auto factory, when [input.prometheus_auto] is
  // enabled.
  core::Result<void> setupPrometheusAuto(const SystemContext& ctx);
  // Step 8: the application-log factory, when [input.app_logs] is
  // enabled.
  core::Result<void> setupApplicationLogs(const SystemContext& ctx);
  // Step 9: the container-log factory.
  core::Result<void> setupContainerLogs(const SystemContext& ctx);
  // The last step: the watcher over the filed factories, or no closer when
  // none is filed.
  core::Result<std::optional<ContextClosable>> buildWatcher(const SystemContext& ctx);

  // ---- For tests ----
  // The relisting interval buildWatcher gave its source last.
  core::Duration sourceInterval() const { return sourceInterval_; }
  // The drain time-out buildWatcher gave its watcher last.
  core::Duration drainTimeout() const { return drainTimeout_; }
  // Where the user-namespace link is read (tests point it elsewhere).
  std::string userNamespaceLink = "/proc/self/ns/user";

 private:
  std::string probedType_;
  std::map<std::string, std::shared_ptr<pipeline::watcher::Factory>> watcherFactories_;
  std::shared_ptr<pipeline::watcher::Factory> procstatsFactory_;
  std::shared_ptr<dendpoints::Set> engines_;
  core::Duration sourceInterval_{0};
  core::Duration drainTimeout_{0};
};

}  // namespace quorvand::environment::docker

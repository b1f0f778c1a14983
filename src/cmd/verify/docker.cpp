// Block 8, Docker configuration: the engine (Docker or Podman) and its
// logging driver, the rootless engines of ordinary users, the engine's root
// folder and the containers' JSON log files, and the container cgroups.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <re2/re2.h>

#include "cmd/verify/report.h"
#include "cmd/verify/runtimes.h"
#include "configuration/configuration.h"
#include "core/log/logger.h"
#include "core/readfile.h"
#include "core/syserr.h"
#include "core/text/text.h"
#include "environment/docker/docker.h"
#include "pipeline/input/docker/client/client.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/input/docker/endpoints/endpoints.h"

namespace quorvand::cmd::verify {
namespace {

namespace dclient = pipeline::input::docker::client;
namespace dendpoints = pipeline::input::docker::endpoints;

// The fields prefix of the records the checks make; they never leave the
// command.
constexpr std::string_view kTestFieldsPrefix = "test_container_";
// Takes the place of rootlessMaxContainers when that setting is zero or negative. A count is
// reported as too high only above the limit, so 500 containers pass and 501 draw the warning.
constexpr int64_t kDefaultRootlessLimit = 500;

// A container folder's name: the engine's 64-hex container id.
const RE2 kContainerFolder("^[0-9a-f]{64}$");

// Whether at least one container folder of dir holds its "-json.log" file
// (a status that fails for any reason other than absence counts as found).
bool containerLogsFound(const std::string& dir, const std::vector<std::string>& names) {
  // The loop does not stop at the first hit: one log file is enough for true, but each container
  // folder without its file still gets its own warning in the log.
  bool found = false;
  for (const auto& name : names) {
    if (!RE2::FullMatch(name, kContainerFolder)) {
      commandLogger().Debug().Printf("does not look like container folder {}", name);
      continue;
    }
    const std::string log = dir + "/" + name + "/" + name + "-json.log";
    struct stat st {};
    // stat has to come first in the condition, because errno means something only after a failed
    // call.
    if (::stat(log.c_str(), &st) != 0 && errno == ENOENT) {
      commandLogger().Warn().Printf(
          "docker container log file does not exist {} (verify that JSON logging driver is used by default)", log);
      continue;
    }
    found = true;
  }
  return found;
}

// Lists a folder the check labelled label needs to hold something: its
// names, or none after the FAILED line, its detail and a warning.
std::optional<std::vector<std::string>> listCheckedFolder(verifyReport& r, const char* label, const std::string& dir,
                                                          const char* emptyLog) {
  auto names = listNames(dir);
  if (!names) {
    r.out("  x {}: FAILED\n", label);
    r.out("    cannot access {}, err = {}\n", dir, names.error().Message());
    commandLogger().Warn().Printf("docker validation failed. cannot access folder {}. {}", dir,
                                  names.error().Message());
    return std::nullopt;
  }
  // An empty folder is a failure of its own rather than an empty result, so callers that get a
  // value can count on at least one name in it.
  if (names->empty()) {
    r.out("  x {}: FAILED\n", label);
    r.out("    folder empty {}\n", dir);
    commandLogger().Warn().Printf("{} {}", emptyLog, dir);
    return std::nullopt;
  }
  // names dies with this function, so its vector is moved into the returned optional instead of
  // being copied.
  return std::move(*names);
}

// The end of a folder check: OK, or FAILED naming the folder shown when
// no container's log was found in dir.
void writeContainerLogs(verifyReport& r, const char* label, bool found, const std::string& shown,
                        const std::string& dir, const char* verified) {
  // shown goes to the report and dir to the log, and they can differ. The path check shows the
  // configured root, say /data, while the log names /data/containers, the folder that was
  // searched.
  if (found) {
    commandLogger().Info().Printf("{}", verified);
    r.out("  + {}: OK\n", label);
    return;
  }
  r.out("  x {}: FAILED\n", label);
  r.out("    no container logs under {}\n", shown);
  commandLogger().Warn().Printf("could not find container logs under {}", dir);
}

}  // namespace

// Runs the Docker checks in report order. The null test on GeneralDocker comes first because the
// helpers dereference that pointer without testing it again. An empty runtime, or one that begins
// with "docker", goes on to the checks; a runtime such as containerd ends the block with
// "ignored".
void verifyReport::verifyDockerConfiguration(const std::string& runtime) {
  if (!conf->GeneralDocker) return;
  out(" \n");
  out("  Docker configuration:\n");
  if (!runtime.empty() && !runtime.starts_with("docker")) {
    out("  - ignored: OK\n");
    out("    kubernetes uses other container runtime\n");
    return;
  }
  // Has to run before the path and files checks, which choose what to look for by the driver it
  // returns. After a failed connection the driver is empty, and those checks still run.
  const dockerLogging logging = verifyDockerClient();
  verifyDockerRootless();
  verifyDockerPath(logging);
  verifyDockerCgroup(runtime);
  verifyDockerContainerFiles(logging);
  // The Kubernetes block checks the memory accounting itself; a failure
  // there is not counted twice.
  const bool kubernetesBlock = conf->GeneralKubernetes && onKubernetes(*conf);
  if (runtime.empty() && !kubernetesBlock) verifyCgroupMemoryConfiguration();
}

// Connects to the engine, lists its containers and asks for its logging driver. Each early return
// hands back a default dockerLogging. The path check then lists folders without looking for logs,
// and the files check, if enabled, fails with an empty driver name.
verifyReport::dockerLogging verifyReport::verifyDockerClient() {
  const auto& d = *conf->GeneralDocker;
  if (d.URL.empty()) {
    commandLogger().Warn().Printf("docker does not have URL specified");
    out("  x connect: N/A (empty URL)\n");
    return {};
  }
  // Messages print this form because the configured URL may carry a password; d.URL itself goes to
  // the client.
  const std::string shown = core::httpx::RawURLForLog(d.URL);
  if (d.URL.starts_with("unix://")) {
    const std::string socket = d.URL.substr(std::string_view("unix://").size());
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0) {
      const std::string err = core::SysError("stat", socket, errno).Message();
      out("  x connect: FAILED\n");
      out("    url = {}, err = {}\n", shown, err);
      commandLogger().Error().Printf("cannot read unix socket {}. {}", shown, err);
      return {};
    }
  }
  const auto& g = conf->General;
  // The general section may be absent, in which case the separator and the annotations subdomain
  // are passed as empty strings.
  auto client = dclient::http::NewClient(d.URL, kTestFieldsPrefix, g ? g->FieldsSeparator : "", d.Timeout,
                                         g ? g->AnnotationsSubdomain : "", d.APIVersion);
  if (!client) {
    const std::string err = errForReport(client.error());
    out("  x connect: FAILED\n");
    out("    url = {}, err = {}\n", shown, err);
    commandLogger().Error().Printf("cannot construct docker client. {}", err);
    return {};
  }
  size_t listed = 0;
  auto containers = (*client)->GetContainers();
  if (containers) {
    listed = containers->size();
  } else if (core::Is(containers.error(), dclient::ErrPartialListing)) {
    // A listing with gaps is a warning, not a failure: the containers that could be described are
    // counted, and the connection is still reported as OK further down. Without a PartialList in
    // the error the count stays 0.
    const std::string err = errForReport(containers.error());
    out("  ! connect: {}\n", err);
    commandLogger().Warn().Printf("listed containers with gaps. {}", err);
    if (const auto* partial = core::As<dclient::PartialList>(containers.error())) listed = partial->Containers.size();
  } else {
    const std::string err = errForReport(containers.error());
    out("  x connect: FAILED\n");
    out("    url = {}, err = {}\n", shown, err);
    commandLogger().Error().Printf("failed to get containers. {}", err);
    return {};
  }
  commandLogger().Info().Printf("verified docker client. received {} containers", listed);

  std::string engine;
  dockerLogging logging;
  // A failed info request does not undo the connection, since the containers were already listed.
  // It leaves engine and driver empty, so the engine line is left out and the loggingDriver line
  // has no value.
  if (auto info = (*client)->GetDaemonInfo(); !info) {
    commandLogger().Warn().Printf("failed to get daemon info. {}", errForReport(info.error()));
  } else {
    // A copy, so that filling in PodmanLogDriver below changes this value and not the object the
    // client returned.
    dclient::DaemonInfo di = **info;
    // Podman's compatible /info names no driver; the daemon asks its own
    // API, and so does the check, or it would report the journal for an
    // engine whose containers log to files.
    if (di.IsPodman() && di.LoggingDriver.empty()) {
      // This d is the driver's result and hides the configuration's d inside the if and its else.
      // A failure is only logged; EffectiveLoggingDriver then decides without an answer from
      // Podman.
      if (auto d = environment::docker::podmanLogDriver(**client); d)
        di.PodmanLogDriver = *d;
      else
        commandLogger().Debug().Printf("cannot read the log driver of the podman engine: {}", d.error().Message());
    }
    engine = (di.IsPodman() ? "podman " : "docker ") + di.ServerVersion;
    // Lower case, because the path and files checks compare the driver with literals such as
    // "json-file"; an engine that answers "JSON-File" has to match too.
    logging.driver = lowerASCII(di.EffectiveLoggingDriver());
    logging.podman = di.IsPodman();
  }
  out("  + connect: OK\n");
  if (!engine.empty()) out("    engine = {}\n", engine);
  out("    containers = {}\n", listed);
  out("    loggingDriver = {}\n", logging.driver);
  // Version lines are printed only if the client also implements VersionReporter; otherwise the
  // cast gives null and the report goes on without them.
  if (auto* reporter = dynamic_cast<dclient::http::VersionReporter*>(client->get())) {
    for (const auto& line : reporter->VersionReport(core::Background()).Lines()) out("    {}\n", line);
  }
  return logging;
}

void verifyReport::verifyDockerRootless() {
  const auto& d = *conf->GeneralDocker;
  std::vector<std::string> patterns;
  for (const auto& [key, pattern] : d.RootlessURL) patterns.push_back(pattern);
  if (patterns.empty()) return;
  // Sorting makes the order in which patterns are handed on depend on their text and not on their
  // keys in the configuration.
  std::sort(patterns.begin(), patterns.end());

  // The daemon's rootless clients, with the records' fields named as the
  // connection check names them.
  configuration::Configuration clientConf;
  // The general section is copied because its FieldsPrefix is changed next, and changing the
  // shared object would alter conf for the checks that follow. GeneralDocker is not modified, so
  // sharing the pointer is enough.
  clientConf.General = std::make_shared<configuration::GeneralConfig>(
      conf->General ? *conf->General : configuration::GeneralConfig{});
  clientConf.General->FieldsPrefix = std::string(kTestFieldsPrefix);
  clientConf.GeneralDocker = conf->GeneralDocker;
  auto set = dendpoints::New(nullptr, d.URL, patterns, environment::docker::RootlessClients(clientConf));
  if (!set) {
    out("  x rootless: FAILED\n");
    out("    {}\n", errForReport(set.error()));
    return;
  }
  if (!(*set)->Discovers()) return;
  (*set)->Scan();
  // Taken after Scan, so that it holds the engines the scan found. The pointers collected below
  // refer into snap, which therefore has to stay alive and unchanged until the last loop is done.
  const dendpoints::Snapshot snap = (*set)->Snapshot();
  std::vector<const dendpoints::Endpoint*> engines;
  std::vector<std::string> keys;
  // Starts at 1 because entry 0 is the main engine at d.URL, which the connection check has
  // covered. engines and keys are filled together, so the same index in both means the same
  // engine.
  for (size_t i = 1; i < snap.Endpoints.size(); ++i) {
    engines.push_back(&snap.Endpoints[i]);
    keys.push_back(core::httpx::RawURLForLog(snap.Endpoints[i].Key));
  }
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : ", ") + k;
  out("  + rootless: OK\n");
  out("    engines = {} ({})\n", engines.size(), joined);

  const int64_t limit = d.RootlessMaxContainers > 0 ? d.RootlessMaxContainers : kDefaultRootlessLimit;
  for (size_t i = 0; i < engines.size(); ++i) {
    const dendpoints::Endpoint& e = *engines[i];
    const rootlessCount n = countRootless(d.Timeout, e.Client);
    // A partial listing still yields a usable count, so it falls through to the normal line. Any
    // other error is printed for that user alone, and the loop goes on with the next engine.
    if (n.err && !core::Is(*n.err, dclient::ErrPartialListing)) {
      out("    ! uid {} at {}: {}\n", e.UID, keys[i], errForReport(n.err));
      continue;
    }
    out("    uid {} at {}: containers = {}\n", e.UID, keys[i], n.containers);
    if (n.containers > limit)
      out("    ! uid {} lists more than {} containers: quorvand follows at most {} of those running and {} of those "
          "exited ([general.docker] rootlessMaxContainers)\n",
          e.UID, limit, limit, limit);
  }

  // The mount hint is given only when it can be shown to apply: no mount point, an unreadable
  // mount table or a mount that propagates each end the check silently.
  const std::string point = hostMountPoint(patterns);
  if (point.empty()) return;
  auto table = core::ReadFile(mountInfoPath);
  if (!table || mountPropagates(*table, point)) return;
  out("  ! rootless: {} is a private mount, so a user who logs in after quorvand starts is never seen\n", point);
  out("    mount the host with --volume /:{}:ro,rslave\n", point);
}

// Lists the root, then its containers folder, and stops at the first that is unreadable or empty,
// so one problem gives one "path" failure. The root's names are not needed, only the fact that
// there are some.
void verifyReport::verifyDockerPath(const dockerLogging& logging) {
  const std::string& root = conf->GeneralDocker->DockerRootFolder;
  if (!listCheckedFolder(*this, "path", root, "docker runtime folder is empty")) return;
  const std::string containers = root + "/containers";
  auto folders = listCheckedFolder(*this, "path", containers, "docker containers folder is empty");
  if (!folders) return;
  // Other drivers, and Podman with any driver, keep no log files in the
  // containers' folders.
  const bool found = logging.driver != "json-file" || logging.podman || containerLogsFound(containers, *folders);
  writeContainerLogs(*this, "path", found, root, containers, "verified docker runtime root folder");
}

// The order of the driver tests matters. Podman's file drivers are sorted out before the json-file
// search, which would otherwise look for files Podman keeps elsewhere. A driver that matches none
// of the tests, the empty one included, is a failure.
void verifyReport::verifyDockerContainerFiles(const dockerLogging& logging) {
  const auto& files = conf->InputContainerFiles;
  if (!files || files->Disabled) return;
  if (logging.driver == "journald") {
    out("  - files: N/A (journald logging driver)\n");
    return;
  }
  if (logging.podman && (logging.driver == "k8s-file" || logging.driver == "json-file")) {
    out("  - files: N/A (podman writes each container's log where its LogPath names)\n");
    return;
  }
  if (logging.driver != "json-file") {
    out("  x files: FAILED (logging driver = {})\n", logging.driver);
    return;
  }
  const std::string& path = files->Path;
  auto names = listCheckedFolder(*this, "files", path, "docker containers folder is empty");
  if (!names) return;
  writeContainerLogs(*this, "files", containerLogsFound(path, *names), path, path,
                     "verified docker container files folder");
}

// Runs only when host statistics are explicitly on: an unset DisabledHost skips the check just as
// true does.
void verifyReport::verifyDockerCgroup(const std::string& runtime) {
  const auto& sys = conf->InputSystem;
  if (!sys || !sys->DisabledHost || *sys->DisabledHost) return;
  const auto& filter = conf->GeneralDocker->ContainersCgroupFilter;
  auto n = cgroupCheckCount(*this, "cgroup", sys->PathCgroups, filter, false);
  // No value means the count could not be made; nothing more is printed here, unlike a count of
  // zero, which is judged below.
  if (!n) return;
  if (*n > 0) {
    out("  + cgroup: OK\n");
    out("    containers = {}\n", *n);
  } else if (!runtime.empty()) {
    out("  - cgroup: IGNORED\n");
    out("    orchestration framework is in use\n");
  } else {
    out("  x cgroup: FAILED\n");
    out("    containers = {} (with cgroup filter = {})\n", *n, cgroupFilterText(filter));
  }
}

}  // namespace quorvand::cmd::verify

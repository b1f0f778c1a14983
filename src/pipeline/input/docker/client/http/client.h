// The Engine API client: Docker's and Podman's compatible API, usually over
// a unix socket, as a client::Client.
//
//   auto c = http::NewClient("unix:///var/run/docker.sock", "", "_", 30s, "", "auto");
//   if (!c) return Fail(c.error());
//   auto containers = (*c)->GetContainers();        // listing, then one inspection per row
//   auto* picker = dynamic_cast<client::PickingLister*>(c->get());
//   auto* reporter = dynamic_cast<http::VersionReporter*>(c->get());
//
// One client serves one engine endpoint and is shared by every task that
// reads it. Paths carry an API version: with the setting "auto" (or empty)
// the client asks at v1.44 and, when the engine refuses that version as too
// new, asks /_ping which versions it serves and retries once at the engine's
// maximum (at most one check per 30 s; back to v1.44 once the engine serves
// it); a pinned setting ("1.41", "v1.41") is used as it is. Inspections of
// one container id run one at a time; everything else runs in parallel.
//
// The options cap what an engine can make the client hold: every JSON
// answer (WithResponseLimit), each inspect answer (WithInspectLimit), the
// rows of one listing (WithListingLimit) and one element of the events
// stream (WithEventLimit, applied by the stream's readers); a body past its
// cap is read no further than the cap and fails with "the response is
// larger than %d bytes". WithPeerUID checks the uid of the process
// answering on the socket, on the very connection every request goes out
// on; a socket answering as another user fails with client::ErrWrongPeer.
//
// Metrics (process-wide): "docker_http_client_request_seconds" (op),
// "docker_http_client_request_error" (op, reason: transport or decode),
// "docker_http_client_stream_events_counter". Log lines go to the component
// logger "quorvand/pipeline/input/docker".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "pipeline/input/docker/client/client.h"

namespace quorvand::pipeline::input::docker::client::http {

// What the options set before the HTTP client is built.
struct Settings {
  int rootlessUID = 0;
  std::optional<int> peerUID;
  int64_t responseLimit = 0;  // 0 or less: none
  int64_t inspectLimit = 0;   // 0 or less: responseLimit
  int listingLimit = 0;       // 0 or less: none
  int64_t eventLimit = 0;     // 0 or less: none
};
using Option = std::function<void(Settings&)>;

// The uid of a rootless engine's user: its records are keyed and marked
// with it.
Option WithRootlessUID(int uid);
Option WithInspectLimit(int64_t bytes);
Option WithListingLimit(int containers);
Option WithResponseLimit(int64_t bytes);
// The longest element of the events stream its readers take
// (client::EngineTraits::EventLimit); the client itself only opens the
// stream.
Option WithEventLimit(int64_t bytes);
// The uid the process answering on the (unix) socket must run as.
Option WithPeerUID(int uid);

// Builds a client of the engine at url. A timeout of 0 leaves requests
// without an overall timeout (the events stream reads 30 s then). Fails on
// a URL that does not parse, on WithPeerUID with a URL that is not unix://
// ("<url>: the user answering can be checked on a unix socket only"), and
// as the HTTP client's construction fails. Contacts nothing.
core::Result<std::shared_ptr<Client>> NewClient(std::string_view url, std::string_view fieldsPrefix,
                                                std::string_view fieldsSeparator, core::Duration timeout,
                                                std::string_view annotationsSubdomain, std::string_view apiVersion,
                                                const std::vector<Option>& options = {});

// The engine's /version answer.
struct DaemonVersion {
  std::string Version;
  std::string APIVersion;
  std::string MinAPIVersion;
  std::string Os;
  std::string Arch;
};

// Which API version is configured, asked and used, and what the engine
// says of itself (for diagnostics and the verify command).
struct VersionReport {
  std::string Setting;
  std::string Asked;
  std::string Used;
  DaemonVersion Daemon;
  // Set when the engine's answer could not be read.
  std::optional<core::Error> DaemonErr;

  // "api_version.setting = auto", "api_version.asked = v1.44",
  // "api_version.used = ...", then four "daemon.*" lines, or one
  // "daemon.version = (not read: <error on one line>)".
  std::vector<std::string> Lines() const;
};

// Offered by the Engine API client; found with dynamic_cast.
class VersionReporter {
 public:
  virtual ~VersionReporter() = default;
  virtual http::VersionReport VersionReport(const core::Context& ctx) = 0;
};

// ---- Internals, exposed for tests and fuzzing -------------------------------

// The version asked for ("v1.44" for empty or "auto", else the setting with
// a "v") and whether refusals are renegotiated.
std::pair<std::string, bool> resolveAPIVersion(std::string_view setting);
// True for an answer of status 400 whose body says the client version is
// too new or too old.
bool versionRefused(const core::Error& err);
// True for a 4xx answer other than 408 and 429.
bool refused(const core::Error& err);
// Compares two "major.minor" texts; nullopt when either is not one.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// One listing row, as far as it is read.
struct ListedRow {
  std::string Id;
  std::string State;
  std::optional<std::string> FirstName;
  // The engine's status line ("Up 5 minutes (healthy)", "Exited (0) 2
  // hours ago"): its age moves with every start of the container.
  std::string Status;
};
struct Listing {
  std::vector<ListedRow> Rows;
  // More rows followed than the row limit let through.
  bool Cut = false;
};
// Decodes a listing body: an array of rows of which only "Id", "State",
// "Status" and the first of "Names" are read; stops after rowLimit rows (0: no limit)
// when another follows. Fails with "the listing is not an array" or the
// JSON error.
core::Result<Listing> decodeListing(std::string_view body, int rowLimit);

// What a status line says of the container's current run: the words before
// its age ("Up", "Exited (0)") and the bounds of that age, as the engine
// words ages ("Less than a second", "5 seconds", "About a minute", "3
// hours", "2 weeks", ...; hours and longer are rounded, so their bounds are
// an hour wider each side). nullopt for a line without an age ("Created",
// "Dead") or one worded otherwise.
struct StatusAge {
  std::string Head;
  core::Duration Least{0};
  core::Duration Most{0};
};
std::optional<StatusAge> statusAge(std::string_view status);

// When a container's current run began, as far as the status lines of its
// listings tell, on the steady clock; for a line without an age, the line
// itself. A restart that no event told is seen when a later listing's line
// cannot be the same run: "Up 3 seconds" where an earlier one said "Up 2
// hours", or "Up 4 seconds" ten seconds after "Up 2 seconds". Not safe to
// share between threads.
class RunWindow {
 public:
  // The window of a row's status line, asked at `asked` and answered by
  // `answered`.
  static RunWindow Of(std::string_view status, core::SteadyTime asked, core::SteadyTime answered);
  // Whether a later listing's window can be the same run (its words before
  // the age equal, the windows within a second of each other); when it
  // can, this window narrows to what both allow.
  bool SameRun(const RunWindow& next);
  // Whether the run may have begun after t: a record made at t then may
  // describe the run before it. Ages are told in whole seconds, so two
  // runs begun within a second or two of each other have windows that
  // overlap, and only this tells them apart.
  bool MayHaveBegunAfter(core::SteadyTime t) const { return aged_ && latest_ > t; }

 private:
  std::string head_;
  bool aged_ = false;
  core::SteadyTime earliest_{}, latest_{};
};

// The decoded inspect answer, as far as the record needs it.
struct ContainerResponse {
  std::string Id;
  std::string Created;
  std::string Image;
  std::string Name;
  std::string ConfigImage;
  std::map<std::string, std::string> Labels;
  int32_t Pid = 0;
  bool Running = false;
  std::string StartedAt;
  std::map<std::string, NetworkEndpoint> Networks;
  struct Mount {
    std::string Name, Source, Destination, Driver;
  };
  std::vector<Mount> Mounts;
  int64_t NanoCpus = 0, CpuPercent = 0, CpuShares = 0, CpuPeriod = 0, CpuRealtimePeriod = 0, CpuRealtimeRuntime = 0,
          CpuQuota = 0, MemoryReservation = 0, Memory = 0;
  std::string CpusetCpus, CpusetMems, LogType;
  // Top-level "LogPath": where the engine writes the container's log.
  std::string LogPath;
};
core::Result<ContainerResponse> decodeContainer(std::string_view body);
core::Result<DaemonInfo> decodeDaemonInfo(std::string_view body);
core::Result<DaemonVersion> decodeDaemonVersion(std::string_view body);
// The "Ingress" member of a /networks/<id> answer; nullopt when absent or null.
core::Result<std::optional<bool>> decodeNetworkIngress(std::string_view body);

// The ingress answers of networks by id (see isIngress): at most 1024,
// answers taken from a network's name expire, the engine's own answers do
// not and are not replaced by expiring ones.
class IngressNetworks {
 public:
  struct Answer {
    bool ingress = false;
    core::WallTime until{};  // the epoch: never expires
  };
  std::optional<bool> get(const std::string& id, core::WallTime now);
  void set(const std::string& id, bool ingress, core::WallTime until);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer> v_;
};

// What tests look into; the Engine API client offers it (dynamic_cast).
class ClientInternals {
 public:
  virtual ~ClientInternals() = default;
  // The API version requests use now ("v1.44").
  virtual std::string CurrentVersion() const = 0;
  // Container ids with an inspection running or waiting.
  virtual size_t InspectionEntries() const = 0;
  // The ingress test of a network that a Swarm task container is on.
  virtual bool IsIngress(const core::Context& ctx, const std::string& name, const NetworkEndpoint& ep) = 0;
  virtual size_t IngressEntries() const = 0;
};

}  // namespace quorvand::pipeline::input::docker::client::http

/*
 * Reads container metadata straight from the engine's directory on disk, without talking to the
 * daemon. GetContainer and GetContainers both go through readConfigFile, which loads one config
 * file, has decodeConfigFile pick out the needed values, and hands them to recordOf to build the
 * shared record type. Requests that need a live daemon are counted and refused with
 * ErrNotSupported. The client's strings are fixed at construction and nothing is cached, so each
 * call reflects the files as they are then.
 */
#include "pipeline/input/docker/client/disk/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/jsonx/member.h"
#include "core/jsonx/parse.h"
#include "core/log/logger.h"
#include "core/metrics/metrics.h"
#include "core/syserr.h"

namespace quorvand::pipeline::input::docker::client::disk {

namespace {

using nlohmann::json;

constexpr std::string_view kConfigFile = "config.v2.json";
constexpr std::string_view kSwarmTaskLabel = "com.docker.swarm.task.id";
constexpr std::string_view kIngressNetwork = "ingress";

core::log::Logger& logger() {
  static core::log::Logger& l = core::log::ForName("quorvand/pipeline/input/docker");
  return l;
}

// The pointers are looked up once and not released here, so the metrics have to live as long as
// the client.
struct Metrics {
  core::metrics::Timer* getContainer;
  core::metrics::Timer* getContainers;
  core::metrics::Timer* getDaemonInfo;
  core::metrics::Counter* streamEvents;
  core::metrics::Counter* apiRequest;
};

// The statics are set up on the first call, so clients share one set of metrics instead of
// registering them again.
const Metrics& metrics() {
  static const std::vector<double> buckets = {0.001, 0.1};
  static const Metrics m{
      core::metrics::GetTimerWithBuckets(
          "docker_disk_client_request_seconds(op=getcontainer)",
          "Wall-clock duration of one Docker disk-client metadata read for a single container (parsing "
          "config.v2.json from the Docker root directory).",
          buckets),
      core::metrics::GetTimerWithBuckets(
          "docker_disk_client_request_seconds(op=getcontainers)",
          "Wall-clock duration of one Docker disk-client list of all containers (enumerating per-container "
          "directories under the Docker root).",
          buckets),
      core::metrics::GetTimerWithBuckets(
          "docker_disk_client_request_seconds(op=getdaemoninfo)",
          "Wall-clock duration of one Docker disk-client daemon-info synthesis (the disk client returns hostname + "
          "GOOS without contacting the daemon).",
          buckets),
      core::metrics::GetCounter(
          "docker_disk_client_unsupported_requests(op=stream_events)",
          "Number of StreamEvents calls against the Docker disk client; the disk client cannot stream events and "
          "always returns an error, so this counts unsupported attempts."),
      core::metrics::GetCounter(
          "docker_disk_client_unsupported_requests(op=apirequest)",
          "Number of generic API-request calls against the Docker disk client; the disk client cannot serve "
          "arbitrary API requests and always returns an error, so this counts unsupported attempts."),
  };
  return m;
}

// Records the time of one call when it goes out of scope.
class timed {
 public:
  // Starts timing at construction, so it should be the first statement of a call. It needs a
  // variable name: an unnamed temporary would be destroyed at once and record next to nothing.
  explicit timed(core::metrics::Timer* t) : d_(t->Start()) {}
  // Runs on each return path, so failed calls are timed as well as successful ones.
  ~timed() { d_.Done(); }

 private:
  core::metrics::Deferred d_;
};

// Evaluates the expression once and returns its error from the enclosing function, which must
// itself return a core::Result. The do-while makes it act as one statement, for instance in an if
// without braces.
#define QV_TRY(expr)                                   \
  do {                                                 \
    auto r_ = (expr);                                  \
    if (!r_) return core::Fail(std::move(r_.error())); \
  } while (0)

// The members are const after construction, and each read uses local buffers. The prefix,
// separator and subdomain are passed on unchanged to each record.
class diskClient final : public Client {
 public:
  diskClient(std::string root, std::string prefix, std::string separator, std::string subdomain)
      : dockerRootDir_(std::move(root)),
        prefix_(std::move(prefix)),
        fieldsSeparator_(std::move(separator)),
        containersFolder_((std::filesystem::path(dockerRootDir_) / "containers").string()),
        annotationsSubdomain_(std::move(subdomain)),
        metrics_(metrics()) {}

  core::Result<std::unique_ptr<core::httpx::ClientResponse>> GetAPIRequest(std::string_view, std::string_view,
                                                                           std::string_view) override {
    // Counted before failing, so the metric shows how often something asks this client for what it
    // cannot do.
    metrics_.apiRequest->Increment();
    return core::Fail(ErrNotSupported);
  }

  core::Result<std::unique_ptr<core::httpx::ClientResponse>> StreamEvents(const core::Context&, Time, Time,
                                                                          const Filters&) override {
    metrics_.streamEvents->Increment();
    return core::Fail(ErrNotSupported);
  }

  // Looks for one file, for example containers/abc/config.v2.json under the root for the ID "abc".
  // A missing file is an error here, while GetContainers skips it.
  core::Result<ContainerInfoRef> GetContainer(std::string_view id) override {
    timed t(metrics_.getContainer);
    std::string path = (std::filesystem::path(containersFolder_) / id / kConfigFile).string();
    auto info = read(path);
    if (!info)
      return core::Fail(core::Error::Wrap(
          fmt::format("could not read container info under {}: {}", path, info.error().Message()), info.error()));
    return info;
  }

  // Gives the full list, or an error. If some containers fail, the error carries those that could
  // be read, so one bad file does not hide the rest.
  core::Result<ContainerList> GetContainers() override {
    timed t(metrics_.getContainers);
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    std::filesystem::directory_iterator it(containersFolder_, ec);
    // Collects all entries before reading any file. A failed construction or increment sets ec and
    // ends the loop, and the entries gathered so far are then dropped.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) entries.push_back(*it);
    if (ec) {
      logger().Warn().Printf("Failed to list directory {}", containersFolder_);
      return core::Fail(core::SysError("open", containersFolder_, ec.value()));
    }
    // Directory order is arbitrary, so sorting by folder name makes the result repeatable.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    ContainerList out;
    int failed = 0;
    for (const auto& e : entries) {
      // Has its own error code, and a failed status does not give the type "directory", so an
      // entry that vanished in the meantime is just skipped.
      std::error_code sec;
      // Not followed: the engine keeps each container in a folder of its own.
      if (e.symlink_status(sec).type() != std::filesystem::file_type::directory) continue;
      std::string path = (e.path() / kConfigFile).string();
      auto info = read(path);
      if (!info) {
        // A container being created or removed has no file (yet or any more).
        if (core::IsNotExist(info.error())) continue;
        logger().Warn().Printf("failed to read {}. {}", path, info.error().Message());
        // Counts real failures such as an unreadable or malformed file. Missing files were skipped
        // above and do not make the listing partial.
        ++failed;
        continue;
      }
      out.push_back(std::move(*info));
    }
    if (failed > 0) {
      // The total is the number of directory entries, including those skipped. With four entries
      // and one bad file the message ends in "1 of 4".
      std::string message = fmt::format("{}: {} of {}", ErrPartialListing.Message(), failed, entries.size());
      // The readable containers travel as the error's detail, and ErrPartialListing is attached as
      // a cause so that callers can recognise this case.
      return core::Fail(core::Error::WithDetail(std::move(message), PartialList{std::move(out)}, {ErrPartialListing}));
    }
    return out;
  }

  // Leaves the logging driver and the Podman values unset, so EffectiveLoggingDriver gives
  // "json-file" for this client.
  core::Result<std::shared_ptr<DaemonInfo>> GetDaemonInfo() override {
    timed t(metrics_.getDaemonInfo);
    // Zero-filled and one byte larger than the size passed below, so the name ends in a NUL even
    // if it is cut off.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return core::Fail(core::SysError("gethostname", "", errno));
    auto info = std::make_shared<DaemonInfo>();
    info->Name = host;
    info->OperatingSystem = "linux";
    return info;
  }

 private:
  core::Result<ContainerInfoRef> read(const std::string& path) const {
    return readConfigFile(path, prefix_, fieldsSeparator_, annotationsSubdomain_);
  }

  const std::string dockerRootDir_;
  const std::string prefix_;
  const std::string fieldsSeparator_;
  const std::string containersFolder_;
  const std::string annotationsSubdomain_;
  const Metrics& metrics_;
};

}  // namespace

// Reads just the values the record needs and stops at the first one of the wrong type. Such an
// error rejects the whole file, not one value.
core::Result<ConfigFile> decodeConfigFile(std::string_view text) {
  auto parsed = core::jsonx::Parse(text);
  if (!parsed) return core::Fail(parsed.error());
  const json& doc = *parsed;
  ConfigFile f;
  // A file holding just null gives a ConfigFile with default values, not an error.
  if (doc.is_null()) return f;
  if (!doc.is_object()) return core::Fail(core::jsonx::Mismatch(doc, "(file)", "object"));
  QV_TRY(core::jsonx::ReadString(doc, "ID", f.ID));
  QV_TRY(core::jsonx::ReadString(doc, "Created", f.Created));
  QV_TRY(core::jsonx::ReadString(doc, "Image", f.Image));
  QV_TRY(core::jsonx::ReadString(doc, "Name", f.Name));
  auto config = core::jsonx::ReadObject(doc, "Config");
  if (!config) return core::Fail(config.error());
  // A null pointer means there is no such section, and its values keep their defaults. The other
  // sections are handled the same way.
  if (*config != nullptr) {
    QV_TRY(core::jsonx::ReadString(**config, "Image", f.ConfigImage));
    QV_TRY(core::jsonx::ReadStringMap(**config, "Labels", f.Labels));
  }
  auto state = core::jsonx::ReadObject(doc, "State");
  if (!state) return core::Fail(state.error());
  if (*state != nullptr) {
    QV_TRY(core::jsonx::ReadInt32(**state, "Pid", f.Pid));
    QV_TRY(core::jsonx::ReadBool(**state, "Running", f.Running));
    QV_TRY(core::jsonx::ReadString(**state, "StartedAt", f.StartedAt));
  }
  auto mounts = core::jsonx::ReadObject(doc, "MountPoints");
  if (!mounts) return core::Fail(mounts.error());
  if (*mounts != nullptr) {
    for (auto it = (*mounts)->begin(); it != (*mounts)->end(); ++it) {
      // A null mount point is dropped, while a null network below is kept as an endpoint without
      // addresses.
      if (it->is_null()) continue;
      if (!it->is_object()) return core::Fail(core::jsonx::Mismatch(*it, "MountPoints", "object"));
      ConfigFile::MountPoint m;
      QV_TRY(core::jsonx::ReadString(*it, "Name", m.Name));
      QV_TRY(core::jsonx::ReadString(*it, "Source", m.Source));
      QV_TRY(core::jsonx::ReadString(*it, "Destination", m.Destination));
      QV_TRY(core::jsonx::ReadString(*it, "Driver", m.Driver));
      f.MountPoints[it.key()] = std::move(m);
    }
  }
  auto settings = core::jsonx::ReadObject(doc, "NetworkSettings");
  if (!settings) return core::Fail(settings.error());
  if (*settings != nullptr) {
    auto networks = core::jsonx::ReadObject(**settings, "Networks");
    if (!networks) return core::Fail(networks.error());
    if (*networks != nullptr) {
      for (auto it = (*networks)->begin(); it != (*networks)->end(); ++it) {
        NetworkEndpoint ep;
        if (!it->is_null()) {
          if (!it->is_object()) return core::Fail(core::jsonx::Mismatch(*it, "Networks", "object"));
          QV_TRY(core::jsonx::ReadString(*it, "NetworkID", ep.NetworkID));
          QV_TRY(core::jsonx::ReadString(*it, "IPAddress", ep.IPAddress));
          QV_TRY(core::jsonx::ReadString(*it, "GlobalIPv6Address", ep.GlobalIPv6Address));
        }
        // Kept even when empty: Addresses takes nothing from an endpoint without addresses, so it
        // does not change the result.
        f.Networks[it.key()] = std::move(ep);
      }
    }
  }
  return f;
}

// Separate from the file reading, so it works on decoded values alone. It has no failure result:
// unreadable times are replaced in NewContainerInfo.
ContainerInfoRef recordOf(const ConfigFile& f, std::string_view prefix, std::string_view separator,
                          std::string_view annotationsSubdomain) {
  std::vector<MountInfo> mounts;
  for (const auto& [key, m] : f.MountPoints) {
    // Bind mounts (no driver) and other drivers' volumes are not the
    // container's own data.
    if (m.Driver != "local") continue;
    mounts.push_back(MountInfo{m.Name, m.Source, m.Destination});
  }
  // Left empty unless the container has the swarm task label, and then Addresses reports no
  // ingress addresses. Without that label, a network that happens to be called "ingress" is an
  // ordinary one.
  IngressTest isIngress;
  if (f.Labels.contains(std::string(kSwarmTaskLabel)))
    isIngress = [](const std::string& name, const NetworkEndpoint&) { return name == kIngressNetwork; };
  auto [ips, ingress] = Addresses(f.Networks, isIngress);
  // A view into f.Name, which lives until this function returns. Leading slashes are cut, so
  // "/web" becomes "web", and a name of slashes alone becomes empty.
  std::string_view name = f.Name;
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // The two image values are easily swapped: f.Image goes in as the image ID and f.ConfigImage as
  // the image name. The five zeros are the memory and CPU values, which are not read from this
  // file.
  auto info = NewContainerInfo(f.Created, f.StartedAt, prefix, separator, f.Labels, f.ID, f.Image, f.ConfigImage,
                               name, std::move(mounts), f.Pid, f.Running, std::move(ips), annotationsSubdomain, 0,
                               0, 0, 0, 0);
  // Set before the record is handed out, as NewContainerInfo has no argument for it.
  info->IngressIP = std::move(ingress);
  return info;
}

core::Result<ContainerInfoRef> readConfigFile(const std::string& path, std::string_view prefix,
                                              std::string_view separator, std::string_view annotationsSubdomain) {
  // Not blocking: a FIFO in the engine's place reads as empty instead of
  // holding the listing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // Returned without a prefix. GetContainers recognises a missing file from this error and skips
  // the container.
  if (fd < 0) return core::Fail(core::SysError("open", path, errno));
  std::string text;
  std::optional<core::Error> readErr;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is simply tried again.
      if (errno == EINTR) continue;
      // Stored instead of returned, so that the descriptor is still closed below. This also
      // captures errno before close can change it.
      readErr = core::SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // A read may return less than the buffer holds, so pieces are added until a read returns zero.
    text.append(buf, static_cast<size_t>(n));
  }
  // A failed close is just logged: by then the text has been read in full or the read error is
  // already stored.
  if (::close(fd) != 0)
    logger().Warn().Printf("Failed to close config file {}. {}", path, core::SysError("close", path, errno).Message());
  // Checked before decoding, because the text may have been cut off by the failed read.
  if (readErr) return core::Fail(core::Error::WrapPrefix("read: ", *readErr));
  auto f = decodeConfigFile(text);
  if (!f) return core::Fail(core::Error::WrapPrefix("parse: ", f.error()));
  return recordOf(*f, prefix, separator, annotationsSubdomain);
}

// Does not touch the disk, so a wrong root directory shows up in the first GetContainer or
// GetContainers call and not here. The arguments are copied, so the caller's strings need not
// outlive this call.
core::Result<std::shared_ptr<Client>> NewClient(std::string_view dockerRootDir, std::string_view fieldsPrefix,
                                                std::string_view fieldsSeparator,
                                                std::string_view annotationsSubdomain) {
  return std::shared_ptr<Client>(std::make_shared<diskClient>(std::string(dockerRootDir), std::string(fieldsPrefix),
                                                              std::string(fieldsSeparator),
                                                              std::string(annotationsSubdomain)));
}

}  // namespace quorvand::pipeline::input::docker::client::disk

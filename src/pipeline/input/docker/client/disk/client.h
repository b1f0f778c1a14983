// The on-disk Docker client: a client::Client that reads the container
// configuration files the Docker engine keeps in its root directory,
// without an engine socket.
//
//   auto c = disk::NewClient("/var/lib/docker", "", "_", "");   // never fails
//   auto all = (*c)->GetContainers();      // ErrPartialListing when some files did not read
//   auto one = (*c)->GetContainer(id);     // <root>/containers/<id>/config.v2.json
//
// It lists and describes containers and synthesizes a daemon description
// (the host name as daemon name, "linux" as operating system, everything
// else empty, so the engine counts as Docker with the "json-file" driver).
// StreamEvents and GetAPIRequest always fail with client::ErrNotSupported.
// Only "local" mounts are kept; a Swarm task container's addresses on the
// network named "ingress" are also its IngressIP. The client keeps no
// mutable state and is safe for concurrent use; it offers none of the
// optional client roles.
//
// Metrics (process-wide, registered at construction):
// "docker_disk_client_request_seconds" (op: getcontainer, getcontainers,
// getdaemoninfo) and "docker_disk_client_unsupported_requests" (op:
// stream_events, apirequest). Log lines go to the component logger
// "quorvand/pipeline/input/docker".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pipeline/input/docker/client/client.h"

namespace quorvand::pipeline::input::docker::client::disk {

// A client of the Docker root directory dockerRootDir; the fields prefix,
// separator and annotations subdomain are those of NewContainerInfo.
// Contacts nothing and never fails.
core::Result<std::shared_ptr<Client>> NewClient(std::string_view dockerRootDir, std::string_view fieldsPrefix,
                                                std::string_view fieldsSeparator,
                                                std::string_view annotationsSubdomain);

// ---- Internals, exposed for tests and fuzzing -------------------------------

// The members of config.v2.json the record is built from.
struct ConfigFile {
  std::string ID;
  std::string Created;
  std::string Image;
  std::string Name;
  std::string ConfigImage;
  std::map<std::string, std::string> Labels;
  int32_t Pid = 0;
  bool Running = false;
  std::string StartedAt;
  struct MountPoint {
    std::string Name, Source, Destination, Driver;
  };
  // By the mount's key in "MountPoints".
  std::map<std::string, MountPoint> MountPoints;
  std::map<std::string, NetworkEndpoint> Networks;
};

// Decodes the text of a config.v2.json (members matched without regard to
// case, unknown ones ignored, null as absent). Fails with the JSON error or
// "json: cannot unmarshal <kind> into the member <name> of type <type>".
core::Result<ConfigFile> decodeConfigFile(std::string_view text);

// The record of a decoded file: "local" mounts only, the name without its
// leading "/", and for a Swarm task container (label
// "com.docker.swarm.task.id") the addresses on the network named "ingress"
// as IngressIP.
ContainerInfoRef recordOf(const ConfigFile& f, std::string_view prefix, std::string_view separator,
                          std::string_view annotationsSubdomain);

// Reads one config.v2.json into a record: the open error unchanged (a
// missing file gives a not-exist error), "read: <cause>" or "parse:
// <cause>".
core::Result<ContainerInfoRef> readConfigFile(const std::string& path, std::string_view prefix,
                                              std::string_view separator, std::string_view annotationsSubdomain);

}  // namespace quorvand::pipeline::input::docker::client::disk

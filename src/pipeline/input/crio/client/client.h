// The CRI-O client contract and what it answers: a few facts about one
// container of a CRI-O node (process id, root file system, log path,
// labels, annotations, address) that the kubelet's log folder does not
// give.
//
//   auto c = crio::client::http::NewClient("unix:///var/run/crio/crio.sock", 10s);
//   auto info = (*c)->GetContainer(id);     // GET /containers/<id>
//   if (info) use(info->Pid, info->LogPath);
//
// Built by the Kubernetes backend and the verify command. Implementations
// are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quorvand::pipeline::input::crio::client {

// One container as CRI-O's inspection answer describes it.
struct ContainerInfo {
  std::string Name;                                // "name"
  int64_t Pid = 0;                                 // "pid"
  std::string Image;                               // "image"
  int64_t CreatedTime = 0;                         // "created_time"
  std::map<std::string, std::string> Labels;       // "labels"
  std::map<std::string, std::string> Annotations;  // "annotations"
  std::string LogPath;                             // "log_path"
  std::string Root;                                // "root"
  std::string IP;                                  // "ip_address"
};

// CRI-O's /info answer: nothing of it is used; a successful read only
// proves that the CRI-O API answers with JSON.
struct CrioInfo {};

class Client {
 public:
  virtual ~Client() = default;
  // The container of that id. Failure: the transport's or the decoding's
  // error, unchanged (a decoding error comes with what was decoded before
  // it, which this interface drops).
  virtual core::Result<ContainerInfo> GetContainer(std::string_view id) = 0;
  virtual core::Result<CrioInfo> GetInfo() = 0;
};

// ---- Internals, exposed for tests and fuzzing -------------------------------

// Decodes an inspection answer into out: members matched without regard to
// case, unknown ones ignored, null as absent. Fails with the JSON error or
// "json: cannot unmarshal <kind> into the member <name> of type <type>",
// leaving in out what was decoded before the failure.
core::Result<void> decodeContainerInfo(std::string_view body, ContainerInfo& out);
// Decodes an /info answer: any JSON object (or null).
core::Result<void> decodeInfo(std::string_view body);

}  // namespace quorvand::pipeline::input::crio::client

// The look-ups of single cluster objects that several parts of the agent
// ask for: a namespace's metadata and a node by name. Implemented over the
// Kubernetes API client in client/http (NewListNamespace, NewListNode);
// the service and endpoint look-ups are prometheus::ListService and
// prometheus::ListEndpoint. Implementations are safe from any task.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "pipeline/input/kube/client/node_info.h"
#include "pipeline/input/kube/client/pod_info.h"

namespace quorvand::pipeline::input::kube::client {

class ListNamespace {
 public:
  virtual ~ListNamespace() = default;
  // The namespace's metadata as read from the API; the API client's error
  // (a missing namespace and a refused read alike) otherwise.
  virtual core::Result<std::shared_ptr<NamespaceInfo>> GetNamespace(const std::string& name) = 0;
  // The same read, given up with ctx's error once ctx ends (the default
  // reads as above, whatever ctx does).
  virtual core::Result<std::shared_ptr<NamespaceInfo>> GetNamespace(const core::Context& ctx, const std::string& name) {
    (void)ctx;
    return GetNamespace(name);
  }
  // The same record without a read: only the name field.
  virtual std::shared_ptr<NamespaceInfo> NameOnly(const std::string& name) = 0;
};

class ListNode {
 public:
  virtual ~ListNode() = default;
  // The node as read from the API, or the API client's or decoding error.
  virtual core::Result<NodeInfo> GetNodeByName(const std::string& name) = 0;
};

}  // namespace quorvand::pipeline::input::kube::client

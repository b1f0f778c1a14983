// The containerd client over runc's state files: reads
// <containerdRoot>/runc/<namespace>/<id>/state.json, contacting nothing.
//
//   auto c = disk::NewClient("/run/containerd", "k8s.io");
//   if (!c->RootExists()) ...;             // <root>/runc/k8s.io is not there
//   auto info = c->GetContainer(id);       // not-exist error when runc keeps no state
//
// Stateless, safe for concurrent use. Log lines (debug) go to the component
// logger "quorvand/pipeline/input/containerd".
#pragma once

#include <memory>
#include <string_view>

#include "pipeline/input/containerd/client/client.h"

namespace quorvand::pipeline::input::containerd::client::disk {

// A client of the containerd runtime root and namespace given. Never fails.
std::shared_ptr<Client> NewClient(std::string_view containerdRoot, std::string_view ns);

}  // namespace quorvand::pipeline::input::containerd::client::disk

// The Kubernetes object-watch input: one kind of object (API version and
// kind), in one namespace or in all, one pipeline event per watch event
// (ADDED, MODIFIED, DELETED) whose message is the watch event's JSON.
//
//   auto in = cluster::NewKubeWatchObjectsInput(fields, client, namespaces, 5min, "kubernetes", 10min,
//                                               annotations, "splunk", "v1", "ConfigMap", "",
//                                               /*excludeManagedFields=*/true,
//                                               {{"object.data.*", "remove"}}, allow, deny);
//   pipelineBuilder.SetInput(in).SetOutput(router);
//
// Each event is routed by its object's namespace (the namespace's index and
// output annotations; output "devnull" in any case or a disabled namespace
// drops it) and gets the namespace's fields, then passes the allow list
// (every entry must match) and the deny list (no entry may match), whose
// keys are event field names or paths into the watch event ("type",
// "object.metadata.labels.app"). Value rules (modifyValues.) remove or hash
// the values at a path, "*" matching any key and arrays crossed element by
// element; a changed event is re-encoded with sorted keys.
//
// Unless the lists would drop any made-up deletion, the input remembers
// what it forwarded (absent_objects.h) and, after each complete listing,
// forwards one made-up {"object":…,"reason":"absent_from_relist",
// "type":"DELETED"} per remembered object the listing no longer includes,
// one per Next, in uid order; they are counted in
// "<product>_watch_objects_absent(apiVersion=…,kind=…,namespace=…)" and in
// the forwarded-events counter "<product>_watch_<apiversion>_<kind>_<ns>_count".
//
// Initialize and Next run on the pipeline's read task, which owns the
// caches and the sweep; Close may come from any task and ends a Next
// blocked in the stream (it then returns pipeline::ErrExhausted).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/cluster/support.h"
#include "pipeline/input/kube/client/lookups.h"

namespace re2 {
class RE2;
}

namespace quorvand::pipeline::input::kube::cluster {

// Never fails. Empty annotations are filled: type = product + "_objects",
// source = "/product/namespace/apiversion/kind" (lower-cased).
std::shared_ptr<Input> NewKubeWatchObjectsInput(
    std::shared_ptr<EventFields> fields, std::shared_ptr<core::kubernetes::api::ReadClient> kClient,
    std::shared_ptr<client::ListNamespace> nsLookup, core::Duration metadataTTL, std::string product,
    core::Duration refresh, EventAnnotations annotations, std::string defaultOutput, std::string apiVersion,
    std::string kind, std::string ns, bool excludeManagedFields, const std::map<std::string, std::string>& modifyValues,
    std::map<std::string, std::shared_ptr<const re2::RE2>> whitelist,
    std::map<std::string, std::shared_ptr<const re2::RE2>> blacklist, Hooks hooks = {});

}  // namespace quorvand::pipeline::input::kube::cluster

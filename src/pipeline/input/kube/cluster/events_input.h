// The Kubernetes events input: the cluster's core v1 Event objects in all
// namespaces, one pipeline event per watch event, named for the output its
// namespace asks for so that one pipeline feeds several outputs through the
// multi-output router.
//
//   auto in = cluster::NewKubeEventsInput(fields, client, namespaces, 5min, "kubernetes",
//                                         /*excludeManagedFields=*/false, annotations, "splunk",
//                                         /*reduceDuplicate=*/true, 10min);
//   pipelineBuilder.SetInput(in).SetOutput(router);
//
// The message is the watch event ({"type","object"}) as the API server sent
// it (re-encoded with sorted keys when managedFields are removed). The event
// time is the Event's own (series lastObservedTime, lastTimestamp,
// eventTime, firstTimestamp), else the time of reading. After a watch
// restart the relist replays what the cluster still holds: with
// reduceDuplicate, versions at or below the highest one of the previous
// watch are dropped. A namespace's events settings (annotations) replace
// index, source, type and host, add its user fields and name the output;
// an events output "devnull" (any case) or a disabled events part drops the
// event. Forwarded events are counted in "<product>_events_count".
//
// Initialize and Next run on the pipeline's read task, which owns the
// namespace cache and the maxima; Close may come from any task and ends a
// Next blocked in the stream (it then returns pipeline::ErrExhausted).
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "pipeline/annotations.h"
#include "pipeline/contracts.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/cluster/support.h"
#include "pipeline/input/kube/client/lookups.h"

namespace quorvand::pipeline::input::kube::cluster {

// Never fails. Empty annotations are filled: type = product + "_events",
// source = "/" + product.
std::shared_ptr<Input> NewKubeEventsInput(std::shared_ptr<EventFields> fields,
                                          std::shared_ptr<core::kubernetes::api::ReadClient> kClient,
                                          std::shared_ptr<client::ListNamespace> nsLookup, core::Duration metadataTTL,
                                          std::string product, bool excludeManagedFields,
                                          EventAnnotations annotations, std::string defaultOutput,
                                          bool reduceDuplicate, core::Duration relistInterval, Hooks hooks = {});

}  // namespace quorvand::pipeline::input::kube::cluster

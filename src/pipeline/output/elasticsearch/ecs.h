// ConvertToESCFields: the Kubernetes field names of a base-field set under
// their Elastic Common Schema names, for pipelines whose output is an
// Elasticsearch output ("kubernetes.container.name" becomes
// "container.name", label lists become one field per label).
//
//   auto ecs = elasticsearch::ConvertToESCFields(*baseFields);
//
// The given set is not changed. A pure function, safe from any thread.
#pragma once

#include <memory>

#include "pipeline/event_fields.h"

namespace quorvand::pipeline::output::elasticsearch {

// A new set with every key converted; label lists (a list of texts under a
// key ending in ".labels") exploded into "<key>.<name>" = value, with "." in
// the name turned into "_"; elements that are not exactly name=value are
// left out. When two keys end up under one name, the later one in the set's
// order wins.
std::shared_ptr<pipeline::EventFields> ConvertToESCFields(const pipeline::EventFields& fields);

}  // namespace quorvand::pipeline::output::elasticsearch

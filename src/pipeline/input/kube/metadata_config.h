// MetadataConfig: how the labels and annotations of Kubernetes objects
// (pods, owners, namespaces, the node) become event fields.
//
//   kube::MetadataConfig mc{.Prefix = "", .FieldsSeparator = "_", ...};
//   mc.AddLabels(mc.Prefix + "namespace" + mc.FieldsSeparator + "labels", &labels, fields);
//   mc.AddAnnotations(mc.Prefix + "pod" + mc.FieldsSeparator + "annotations", &annotations, fields);
//
// Labels are written unless an exclude filter matches their key;
// annotations only when an include filter matches their key (filters
// search anywhere in the key; anchor them with ^ for prefixes). Each field
// is a list of "key=value" texts in key order, so that the same object
// always gives the same field. A plain value, safe to share and use from
// any task.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/regexpx/regexpx.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline::input::kube {

struct MetadataConfig {
  std::string Prefix = {};
  std::string FieldsSeparator = {};
  // Handed on to namespace and pod records (their annotation parsing).
  std::string AnnotationsSubdomain = {};
  bool CrossNamespaceUserOutputs = false;
  std::vector<core::regexpx::Regexp> AnnotationsIncludeFilters = {};
  std::vector<core::regexpx::Regexp> LabelsExcludeFilters = {};

  // Sets field `name` to the labels not excluded (an empty list when every
  // label is); no field when there are no labels (labels may be null).
  void AddLabels(const std::string& name, const std::map<std::string, std::string>* labels, EventFields& fields) const;
  // Sets field `name` to the included annotations; no field when none is
  // included or there are no include filters.
  void AddAnnotations(const std::string& name, const std::map<std::string, std::string>* annotations,
                      EventFields& fields) const;
};

}  // namespace quorvand::pipeline::input::kube

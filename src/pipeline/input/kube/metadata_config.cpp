/*
 * Filters an object's labels and annotations by key and stores what is left in the caller's
 * EventFields as key=value texts. Both methods walk a sorted map, which fixes the order of the
 * pairs. Writing the same field name again replaces the earlier list.
 */
#include "pipeline/input/kube/metadata_config.h"

#include <algorithm>

namespace quorvand::pipeline::input::kube {

namespace {

// False for an empty filter list, so without exclude filters every label is kept.
bool anyMatch(const std::vector<core::regexpx::Regexp>& filters, std::string_view key) {
  return std::any_of(filters.begin(), filters.end(), [&](const core::regexpx::Regexp& re) { return re.Match(key); });
}

}  // namespace

void MetadataConfig::AddLabels(const std::string& name, const std::map<std::string, std::string>* labels,
                               EventFields& fields) const {
  if (labels == nullptr || labels->empty()) return;
  TextList pairs;
  pairs.reserve(labels->size());
  for (const auto& [key, value] : *labels)
    if (!anyMatch(LabelsExcludeFilters, key)) pairs.push_back(key + "=" + value);
  fields.V.insert_or_assign(name, std::move(pairs));
}

void MetadataConfig::AddAnnotations(const std::string& name, const std::map<std::string, std::string>* annotations,
                                    EventFields& fields) const {
  if (annotations == nullptr || annotations->empty() || AnnotationsIncludeFilters.empty()) return;
  TextList pairs;
  for (const auto& [key, value] : *annotations)
    if (anyMatch(AnnotationsIncludeFilters, key)) pairs.push_back(key + "=" + value);
  if (!pairs.empty()) fields.V.insert_or_assign(name, std::move(pairs));
}

}  // namespace quorvand::pipeline::input::kube

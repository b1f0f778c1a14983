/*
 * Builds a new field set in one pass over the given one. Each key is looked up in a fixed table of
 * renames; its value is then copied under the resulting name or, for a label list, split into one
 * field per name=value element.
 */
#include "pipeline/output/elasticsearch/ecs.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace quorvand::pipeline::output::elasticsearch {

namespace {

// Matches whole keys only. The result points into the table or into `key` itself, so it must not
// outlive the key.
std::string_view converted(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"kubernetes.container.name", "container.name"},
      {"kubernetes.container.id", "container.id"},
      {"kubernetes.container.image", "container.image.name"},
      {"kubernetes.container.runtime", "container.runtime"},
      {"kubernetes.container.labels", "container.labels"},
      {"kubernetes.namespace", "kubernetes.namespace.name"},
  };
  for (const auto& [from, to] : kNames) {
    if (key == from) return to;
  }
  return key;
}

// A list can be held directly or through a shared pointer; null means the value is no list.
const pipeline::TextList* textList(const pipeline::FieldValue& v) {
  if (const auto* l = std::get_if<pipeline::TextList>(&v)) return l;
  if (const auto* r = std::get_if<pipeline::TextListRef>(&v)) return r->get();
  return nullptr;
}

}  // namespace

std::shared_ptr<pipeline::EventFields> ConvertToESCFields(const pipeline::EventFields& fields) {
  auto out = std::make_shared<pipeline::EventFields>();
  out->V.reserve(fields.V.size());
  for (const auto& [key, value] : fields.V) {
    const std::string_view to = converted(key);
    const pipeline::TextList* list = textList(value);
    // The suffix is tested on the converted name, so a list under "pod.labels", which the table
    // does not hold, is split as well.
    if (list == nullptr || !to.ends_with(".labels")) {
      out->V.insert_or_assign(std::string(to), value);
      continue;
    }
    for (const std::string& element : *list) {
      const size_t eq = element.find('=');
      // Exactly one '=' is required: "x=y=z" and "flag" are skipped, while "k=" passes and gives
      // an empty value.
      if (eq == std::string::npos || element.find('=', eq + 1) != std::string::npos) continue;
      std::string name = element.substr(0, eq);
      std::replace(name.begin(), name.end(), '.', '_');
      std::string field(to);
      field += '.';
      field += name;
      // "a.b=1" followed by "a_b=2" both land on "a_b", and the later value 2 stays.
      out->V.insert_or_assign(std::move(field), element.substr(eq + 1));
    }
  }
  return out;
}

}  // namespace quorvand::pipeline::output::elasticsearch

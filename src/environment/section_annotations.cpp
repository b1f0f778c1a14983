/*
 * Copies a section's source, type and index into new annotations and takes only the host from the
 * context's own annotations.
 */
#include "environment/section_annotations.h"

namespace quorvand::environment {

pipeline::EventAnnotations SectionAnnotations(const SystemContext& ctx, const std::string& source,
                                              const std::string& type, const std::string& index) {
  pipeline::EventAnnotations a;
  a.Source = source;
  a.Type = type;
  a.Index = index;
  a.Host = ctx.Annotations.Host;
  return a;
}

}  // namespace quorvand::environment

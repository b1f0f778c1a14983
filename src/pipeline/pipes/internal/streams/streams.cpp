/*
 * Writes a stream name into a field map: the two standard names are compared by content and share
 * one static text each, while any other name, the empty one included, gets its own string.
 */
#include "pipeline/pipes/internal/streams/streams.h"

#include <memory>
#include <string>

namespace quorvand::pipeline::pipes::streams {

void SetStream(FieldMap& fields, std::string_view stream) {
  static const TextRef kStdout = std::make_shared<const std::string>("stdout");
  static const TextRef kStderr = std::make_shared<const std::string>("stderr");
  if (stream == *kStdout) {
    fields.insert_or_assign(kField, kStdout);
  } else if (stream == *kStderr) {
    fields.insert_or_assign(kField, kStderr);
  } else {
    fields.insert_or_assign(kField, std::string(stream));
  }
}

}  // namespace quorvand::pipeline::pipes::streams

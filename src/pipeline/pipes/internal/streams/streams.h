// The "stream" field that the container-log line parsers set: "stdout" and
// "stderr" are shared constant texts, so that the common case copies no
// string per line; any other name is stored as its own text.
#pragma once

#include <string_view>

#include "pipeline/field_map.h"

namespace quorvand::pipeline::pipes::streams {

inline constexpr std::string_view kField = "stream";

// Sets fields["stream"] to `stream`.
void SetStream(FieldMap& fields, std::string_view stream);

}  // namespace quorvand::pipeline::pipes::streams

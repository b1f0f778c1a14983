// Splitting of Engine API answers into the raw texts of their parts, so
// that what is sent on keeps the engine's own bytes (member order, number
// spelling) instead of a re-encoding.
//
//   auto elems = splitArray(R"([{"ID":"a"}, 2])");   // {"{\"ID\":\"a\"}", "2"}
//   auto members = splitObject(R"({"a":[1],"b":2})"); // a -> "[1]", b -> "2"
//
// Both check the whole text as JSON first and fail with the parser's text
// when it is not, or when it is not the kind asked for. The views point
// into the given text. Pure functions, safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quorvand::pipeline::input::docker {

// The element texts of a JSON array, in order.
core::Result<std::vector<std::string_view>> splitArray(std::string_view text);

// The member texts of a JSON object by name; a name given twice keeps its
// last value.
core::Result<std::map<std::string, std::string_view>> splitObject(std::string_view text);

// Checks that text is exactly one JSON value (white space around it
// allowed).
core::Result<void> validJSON(std::string_view text);

}  // namespace quorvand::pipeline::input::docker

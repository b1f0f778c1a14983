// Reading JSON text into nlohmann::json values, compiled in one place.
//
// nlohmann/json's parser is a large template that every unit calling
// json::parse (or reading a value with `>>`) generates again at -O2, a few
// seconds of compile time each. Decoders call these instead; what they do
// with the value afterwards stays theirs. Errors carry the parser's own
// description (its exception text), which callers quote in their messages.
// Safe from any thread.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace quorvand::core::jsonx {

// Parses text as exactly one JSON value (white space around it allowed).
// When repeated is given, the first member name that occurs twice in one
// object is stored there (left empty when there is none); the value is
// returned either way.
Result<nlohmann::json> Parse(std::string_view text, std::string* repeated = nullptr);

// Reads the next JSON value from in, as `in >> value` does: the stream is
// left after the value and anything behind it is not looked at.
Result<void> ReadValue(std::istream& in, nlohmann::json& value);

}  // namespace quorvand::core::jsonx

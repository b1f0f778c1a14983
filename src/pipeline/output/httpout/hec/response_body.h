// The members of an HTTP Event Collector answer that the output reads.
//
//   auto [body, ok] = hec::parseBody(R"({"text":"Success","code":0})");
//   // ok, body.Code == 0, body.Text == "Success"
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvand::pipeline::output::httpout::hec {

// Each member is absent when the answer does not carry it.
struct responseBody {
  std::optional<std::string> Text;                // "text"
  std::optional<int64_t> Code;                    // "code"
  std::optional<int64_t> InvalidEventNumber;      // "invalid-event-number"
  std::optional<int64_t> AckID;                   // "ackId"
};

struct parsedBody {
  responseBody body;
  // False when the first JSON value of the body is missing, malformed, not
  // an object (null excepted) or holds one of the members above with a
  // value of another type.
  bool ok = false;
};

// Decodes the first JSON value of `body`; bytes after it are ignored.
parsedBody parseBody(std::string_view body);

}  // namespace quorvand::pipeline::output::httpout::hec

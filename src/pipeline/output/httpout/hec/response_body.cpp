/*
 * Decodes a collector's answer in one walk over its top-level object, picking out four members by
 * name and skipping the others. Any failure gives up the whole result.
 */
#include "pipeline/output/httpout/hec/response_body.h"

#include "pipeline/output/httpout/hec/json_scan.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

// Reads an integer member; null leaves it as it was.
bool readInt(jsonScan& s, std::optional<int64_t>& into) {
  char c = s.peek();
  // skipValue returns an error if it fails, so an empty result means success.
  if (c == 'n') return !s.skipValue().has_value();
  if (c != '-' && (c < '0' || c > '9')) return false;
  auto v = s.integer();
  if (!v) return false;
  into = *v;
  return true;
}

}  // namespace

parsedBody parseBody(std::string_view body) {
  static const core::Error notObject("not an object");
  parsedBody out;
  jsonScan s(body);
  if (s.peek() == 'n') {
    // null decodes into an empty record.
    out.ok = !s.skipValue().has_value();
    return out;
  }
  responseBody& b = out.body;
  auto err = walkObject(s, notObject, [&](std::string_view name, size_t) -> std::optional<core::Error> {
    bool good = true;
    if (jsonScan::rawEquals(name, "code")) {
      good = readInt(s, b.Code);
    } else if (jsonScan::rawEquals(name, "invalid-event-number")) {
      good = readInt(s, b.InvalidEventNumber);
    } else if (jsonScan::rawEquals(name, "ackId")) {
      good = readInt(s, b.AckID);
    } else if (jsonScan::rawEquals(name, "text")) {
      char v = s.peek();
      if (v == '"') {
        auto raw = s.rawString();
        good = raw.has_value();
        if (good) b.Text = jsonScan::decode(*raw);
      } else {
        good = v == 'n' && !s.skipValue().has_value();
      }
    } else {
      // Unknown members may hold any type, but must still scan as valid JSON.
      good = !s.skipValue().has_value();
    }
    if (!good) return notObject;
    return std::nullopt;
  });
  // Returns a fresh result, so that members read before the failure do not leak out:
  // {"code":5,"text":7} gives no Code.
  if (err) return parsedBody{};
  out.ok = true;
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::hec

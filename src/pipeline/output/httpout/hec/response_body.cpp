#include "pipeline/output/httpout/hec/response_body.h"

#include "pipeline/output/httpout/hec/json_scan.h"

namespace quorvand::pipeline::output::httpout::hec {

namespace {

// Reads an integer member; null leaves it as it was.
bool readInt(jsonScan& s, std::optional<int64_t>& into) {
  char c = s.peek();
  if (c == 'n') return !s.skipValue().has_value();
  if (c != '-' && (c < '0' || c > '9')) return false;
  auto v = s.integer();
  if (!v) return false;
  into = *v;
  return true;
}

}  // namespace

parsedBody parseBody(std::string_view body) {
  parsedBody out;
  jsonScan s(body);
  char c = s.peek();
  if (c == 'n') {
    // null decodes into an empty record.
    out.ok = !s.skipValue().has_value();
    return out;
  }
  if (c != '{' || s.atEnd()) return out;
  s.expect('{', "");
  if (s.peek() == '}' && !s.atEnd()) {
    out.ok = true;
    return out;
  }
  responseBody& b = out.body;
  for (;;) {
    auto name = s.rawString();
    if (!name) return out;
    if (s.expect(':', "after object key")) return out;
    bool good = true;
    if (jsonScan::rawEquals(*name, "code")) {
      good = readInt(s, b.Code);
    } else if (jsonScan::rawEquals(*name, "invalid-event-number")) {
      good = readInt(s, b.InvalidEventNumber);
    } else if (jsonScan::rawEquals(*name, "ackId")) {
      good = readInt(s, b.AckID);
    } else if (jsonScan::rawEquals(*name, "text")) {
      char v = s.peek();
      if (v == '"') {
        auto raw = s.rawString();
        good = raw.has_value();
        if (good) b.Text = jsonScan::decode(*raw);
      } else {
        good = v == 'n' && !s.skipValue().has_value();
      }
    } else {
      good = !s.skipValue().has_value();
    }
    if (!good) return parsedBody{};
    char next = s.peek();
    if (next == ',' && !s.atEnd()) {
      s.expect(',', "");
      continue;
    }
    if (next == '}' && !s.atEnd()) {
      out.ok = true;
      return out;
    }
    return parsedBody{};
  }
}

}  // namespace quorvand::pipeline::output::httpout::hec

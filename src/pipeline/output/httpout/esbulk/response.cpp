#include "pipeline/output/httpout/esbulk/response.h"

#include <charconv>

#include <simdjson.h>

#include "core/jsonx/lookup.h"
#include "core/text/text.h"
#include "pipeline/output/httpout/hec/json_scan.h"

namespace quorvand::pipeline::output::httpout::esbulk {

namespace {

using hec::jsonScan;

// The text of the token that starts at the scanner, as a tokenizer shows a
// token in a message ("[", a string's text, a number's shortest form,
// "true"); the scanner is left where it was.
std::string tokenText(const jsonScan& at) {
  jsonScan s = at;
  const char c = s.peek();
  switch (c) {
    case '[': return "[";
    case ']': return "]";
    case '{': return "{";
    case '}': return "}";
    case '"': {
      auto raw = s.rawString();
      return raw ? jsonScan::decode(*raw) : std::string();
    }
    case 't': return "true";
    case 'f': return "false";
    default: break;
  }
  const size_t start = s.pos();
  if (s.skipValue()) return std::string(1, c);
  std::string_view text = s.input().substr(start, s.pos() - start);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  std::string out;
  core::text::AppendFloat(out, v, 'g');
  return out;
}

std::string kindOf(char c) {
  switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't': case 'f': return "bool";
    default: return "number";
  }
}

// Readers of one member's value; null leaves the target as it was.
std::optional<core::Error> readInt(jsonScan& s, int64_t& into) {
  const char c = s.peek();
  if (c == 'n') return s.skipValue();
  if (c != '-' && (c < '0' || c > '9')) {
    if (auto err = s.skipValue()) return err;
    return core::Error("json: cannot unmarshal " + kindOf(c) + " into an integer");
  }
  auto v = s.integer();
  if (!v) return v.error();
  into = *v;
  return std::nullopt;
}

std::optional<core::Error> readBool(jsonScan& s, bool& into) {
  const char c = s.peek();
  if (c == 'n') return s.skipValue();
  if (auto err = s.skipValue()) return err;
  if (c == 't' || c == 'f') {
    into = c == 't';
    return std::nullopt;
  }
  return core::Error("json: cannot unmarshal " + kindOf(c) + " into a boolean");
}

std::optional<core::Error> readString(jsonScan& s, std::string& into) {
  const char c = s.peek();
  if (c == 'n') return s.skipValue();
  if (c != '"') {
    if (auto err = s.skipValue()) return err;
    return core::Error("json: cannot unmarshal " + kindOf(c) + " into a string");
  }
  auto raw = s.rawString();
  if (!raw) return raw.error();
  into = jsonScan::decode(*raw);
  return std::nullopt;
}

// Walks an object's members, calling member(name) with the scanner at the
// value (which member consumes). A null value is an empty object; any
// other non-object is `notObject`'s error after the value is skipped.
template <typename Member>
std::optional<core::Error> members(jsonScan& s, std::string_view into, Member member) {
  const char c = s.peek();
  if (c == 'n') return s.skipValue();
  if (c != '{' || s.atEnd()) {
    if (auto err = s.skipValue()) return err;
    return core::Error("json: cannot unmarshal " + kindOf(c) + " into " + std::string(into));
  }
  s.expect('{', "");
  if (s.peek() == '}' && !s.atEnd()) {
    s.expect('}', "");
    return std::nullopt;
  }
  for (;;) {
    if (s.peek() != '"') return s.syntax("looking for beginning of object key string");
    auto raw = s.rawString();
    if (!raw) return raw.error();
    if (auto err = s.expect(':', "after object key")) return err;
    // Keys are compared as written unless they hold an escape: an answer's
    // keys never do, and decoding each one cost a copy per member.
    std::string decoded;
    std::string_view name = *raw;
    if (name.find('\\') != std::string_view::npos) {
      decoded = jsonScan::decode(name);
      name = decoded;
    }
    if (auto err = member(name)) return err;
    const char next = s.peek();
    if (next == ',' && !s.atEnd()) {
      s.expect(',', "");
      continue;
    }
    if (next == '}' && !s.atEnd()) {
      s.expect('}', "");
      return std::nullopt;
    }
    return s.syntax("after object key:value pair");
  }
}

bool is(std::string_view name, std::string_view want) { return core::jsonx::EqualFold(name, want); }

std::optional<core::Error> readItem(jsonScan& s, bulkItemView& item) {
  return members(s, "an item", [&](std::string_view name) -> std::optional<core::Error> {
    if (!is(name, "create")) return s.skipValue();
    return members(s, "an item's create", [&](std::string_view op) -> std::optional<core::Error> {
      if (is(op, "status")) return readInt(s, item.Create.Status);
      if (!is(op, "error")) return s.skipValue();
      return members(s, "an item's error", [&](std::string_view e) -> std::optional<core::Error> {
        if (is(e, "reason")) return readString(s, item.Create.Error.Reason);
        return s.skipValue();
      });
    });
  });
}

void clearItems(bulkSummary& out) {
  out.ItemCount = 0;
  out.Statuses.clear();
  out.ItemFailures = 0;
  out.FirstFailureStatus = 0;
  out.FirstFailureReason.clear();
}

std::optional<core::Error> readItems(jsonScan& s, bulkSummary& out, int keep) {
  const char c = s.peek();
  if (c == 'n') {
    clearItems(out);
    return s.skipValue();
  }
  if (c != '[' || s.atEnd()) {
    if (s.atEnd()) return s.syntax("looking for beginning of value");
    return core::Error("items is not an array: " + tokenText(s));
  }
  clearItems(out);
  s.expect('[', "");
  if (s.peek() == ']' && !s.atEnd()) {
    s.expect(']', "");
    return std::nullopt;
  }
  for (;;) {
    bulkItemView item;
    if (auto err = readItem(s, item)) return err;
    if (out.ItemCount < keep) out.Statuses.push_back(static_cast<int>(item.Create.Status));
    ++out.ItemCount;
    if (item.Create.Status >= 400) {
      if (out.ItemFailures == 0) {
        out.FirstFailureStatus = static_cast<int>(item.Create.Status);
        out.FirstFailureReason = truncateReason(item.Create.Error.Reason);
      }
      ++out.ItemFailures;
    }
    const char next = s.peek();
    if (next == ',' && !s.atEnd()) {
      s.expect(',', "");
      continue;
    }
    if (next == ']' && !s.atEnd()) {
      s.expect(']', "");
      return std::nullopt;
    }
    return s.syntax("after array element");
  }
}

// The summary of an answer that is one valid JSON object with nothing but
// blanks after it, read by simdjson from its top-level members, when its
// "errors" reads false; nullopt for every other body (the token reader then
// reads it, with its own errors). The items of a clean answer (thousands,
// one per record, all indexed) are checked for their grammar with the rest
// and are otherwise left alone. simdjson's grammar is the strict one and
// its nesting bound lower than the token reader's, so what it takes the
// token reader takes too; the values read here are held to the token
// reader's types, and any other type falls back to it.
std::optional<bulkSummary> readClean(std::string_view body) {
  // Made for the answers of one sender thread; what an answer of more than
  // kKeptCapacity bytes makes it hold (about twice the answer, touched) is
  // given back after it, so a partition's thread keeps little between posts.
  constexpr size_t kKeptCapacity = 1 << 20;
  struct reader {
    simdjson::dom::parser parser;
    bool ok = false;
    void reset() {
      parser = simdjson::dom::parser();
      ok = parser.allocate(1 << 16, 256) == simdjson::SUCCESS;
    }
    reader() { reset(); }
  };
  thread_local reader r;
  if (!r.ok) return std::nullopt;
  auto read = [&]() -> std::optional<bulkSummary> {
    simdjson::dom::object obj;
    if (r.parser.parse(body.data(), body.size()).get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
    bulkSummary sum;
    for (const simdjson::dom::key_value_pair field : obj) {
      const simdjson::dom::element v = field.value;
      const bool null = v.is_null();
      if (is(field.key, "took")) {
        if (!null && v.get_int64().get(sum.Took) != simdjson::SUCCESS) return std::nullopt;
      } else if (is(field.key, "errors")) {
        if (!null && v.get_bool().get(sum.Errors) != simdjson::SUCCESS) return std::nullopt;
      } else if (is(field.key, "items")) {
        if (!null && !v.is_array()) return std::nullopt;
        // Counted, not read: an answer with fewer items than records did
        // not index them all, whatever "errors" says.
        simdjson::dom::array items;
        if (!null && v.get_array().get(items) == simdjson::SUCCESS) sum.ItemCount = static_cast<int64_t>(items.size());
      }
    }
    if (sum.Errors) return std::nullopt;
    return sum;
  };
  std::optional<bulkSummary> out = read();
  if (r.parser.capacity() > kKeptCapacity) r.reset();
  return out;
}

}  // namespace

std::string truncateReason(std::string_view reason) {
  if (reason.size() <= kReasonBound) return std::string(reason);
  std::string out(reason.substr(0, kReasonBound));
  out += "… (truncated)";
  return out;
}

bulkParse parseBulkResponse(std::string_view body, int keep, bool skipCleanItems) {
  bulkParse out;
  if (skipCleanItems) {
    if (std::optional<bulkSummary> clean = readClean(body)) {
      out.summary = std::move(*clean);
      return out;
    }
  }
  bulkSummary& sum = out.summary;
  jsonScan s(body);
  const char first = s.peek();
  if (s.atEnd()) {
    out.err = core::Error("not a JSON value: EOF");
    return out;
  }
  if (first == 'n') {
    if (auto err = s.skipValue()) out.err = core::Error::Wrap("not a JSON value: " + err->Message(), *err);
    return out;
  }
  if (first != '{') {
    jsonScan probe = s;
    if (auto err = probe.skipValue(); err && first != '[') {
      out.err = core::Error::Wrap("not a JSON value: " + err->Message(), *err);
      return out;
    }
    out.err = core::Error("not a JSON object: " + tokenText(s));
    return out;
  }
  auto err = members(s, "a bulk answer", [&](std::string_view name) -> std::optional<core::Error> {
    if (is(name, "took")) return readInt(s, sum.Took);
    if (is(name, "errors")) return readBool(s, sum.Errors);
    if (is(name, "items")) return readItems(s, sum, keep);
    return s.skipValue();
  });
  if (err) {
    out.err = std::move(err);
    return out;
  }
  if (!sum.Errors) {
    sum.ItemFailures = 0;
    sum.FirstFailureStatus = 0;
    sum.FirstFailureReason.clear();
  }
  return out;
}

}  // namespace quorvand::pipeline::output::httpout::esbulk

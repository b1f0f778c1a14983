/*
 * Picks the members the watch engine needs out of an event's JSON text, and wraps list items as
 * ADDED events. A walker passes each member's name and raw value span to a callback;
 * decodeWatchEnvelope nests such walks from the event through its object and metadata to the
 * annotations, copying only the values it wants. Everything else is skipped by quotes and bracket
 * depth, without being validated. The JSON parser is used only for strings with escapes and for
 * list items that cannot be wrapped as they stand.
 */
#include "core/kubernetes/api/envelope.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>

#include "core/jsonx/dump.h"
#include "core/kubernetes/api/decode.h"

namespace quorvand::core::kubernetes::api {

namespace {

// A bounds-checked walker over JSON text: finds members of objects and the
// spans of their values without building them.
class walker {
 public:
  // Keeps a view, so the text must outlive the walker and the spans it hands out. The cursor only
  // moves forward: use one walker per object.
  explicit walker(std::string_view s) : s_(s) {}

  // Calls fn(name, valueSpan) for each member of the object at the cursor;
  // false when the text is not an object as far as it was read.
  template <class Fn>
  bool members(Fn&& fn) {
    blanks();
    if (!take('{')) return false;
    blanks();
    if (take('}')) return true;
    while (true) {
      blanks();
      std::string_view key;
      // A comma must be followed by another name, so {"a":1,} returns false, but only after fn was
      // called for a. Callers must expect members from text that turns out broken.
      if (!string(key)) return false;
      blanks();
      if (!take(':')) return false;
      std::string_view v;
      if (!value(v)) return false;
      // The name loses its quotes but its escapes are not decoded; the value span keeps its
      // quotes. A repeated name calls fn again, in text order.
      fn(key.substr(1, key.size() - 2), v);
      blanks();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

 private:
  // The only bytes that matter when skipping a nested value: brackets change the depth, and a
  // quote starts a string whose own brackets must not count.
  static bool structural(char c) { return c == '"' || c == '{' || c == '}' || c == '[' || c == ']'; }
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // On success out includes both quotes.
  bool string(std::string_view& out) {
    size_t start = i_;
    if (!take('"')) return false;
    // Objects are mostly long strings (annotations, specs, notes): find each
    // candidate closing quote with memchr and count the backslashes before
    // it, rather than stepping through the string a byte at a time.
    while (true) {
      const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
      if (q == nullptr) {
        i_ = s_.size();
        return false;
      }
      size_t at = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
      // An even run of backslashes is made of escaped backslashes, so the quote closes the string;
      // an odd run escapes the quote and the search goes on. In "a\"b" the inner quote has one
      // before it and is passed over. The bound keeps the count from crossing the opening quote.
      size_t slashes = 0;
      while (at - slashes > start + 1 && s_[at - slashes - 1] == '\\') ++slashes;
      i_ = at + 1;
      if (slashes % 2 == 0) break;
    }
    out = s_.substr(start, i_ - start);
    return true;
  }
  bool value(std::string_view& out) {
    blanks();
    if (i_ >= s_.size()) return false;
    size_t start = i_;
    char c = s_[i_];
    if (c == '"') return string(out);
    if (c == '{' || c == '[') {
      // One depth serves braces and brackets: {"a":[1,{}]} goes 1, 2, 3, 2, 1, 0 and the value
      // ends there.
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (!structural(d)) {
          ++i_;
          continue;
        }
        if (d == '"') {
          std::string_view skipped;
          if (!string(skipped)) return false;
          continue;
        }
        if (d == '{' || d == '[') depth++;
        if (d == '}' || d == ']') depth--;
        ++i_;
        if (depth == 0) break;
      }
      // The text ran out before the value was closed.
      if (depth != 0) return false;
    } else {
      // Numbers, true, false and null run up to the next delimiter; their spelling is left to
      // whoever reads the span.
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\n' &&
             s_[i_] != '\t' && s_[i_] != '\r')
        ++i_;
      // Nothing stands where a value belongs, as in {"a":,}.
      if (i_ == start) return false;
    }
    out = s_.substr(start, i_ - start);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A JSON string's text; escapes are decoded by the parser (rare here).
bool stringValue(std::string_view span, std::string& out) {
  if (span.size() < 2 || span.front() != '"') return false;
  if (span.find('\\') == std::string_view::npos) {
    std::string scratch;
    // Copied into out while scratch is still alive, since the repaired text may lie in it.
    out = std::string(toValidUTF8(span.substr(1, span.size() - 2), scratch));
    return true;
  }
  auto doc = decodeJSON(span, DecodeMode::kStrict);
  if (!doc || !doc->is_string()) return false;
  out = doc->get<std::string>();
  return true;
}

}  // namespace

// One bad member does not stop the walk. If the object breaks off part way, its span is never
// completed, so a type read before it is kept while none of the object's members are filled.
watchEnvelope decodeWatchEnvelope(std::string_view event) {
  watchEnvelope env;
  enum part { kCore, kAnnotations, kStatus, kOther };
  // Keeps the first error overall and the first of each part. kOther has no slot of its own, so
  // such an error shows only in err.
  auto fail = [&](const std::string& what, part p = kCore) {
    Error e("json: cannot decode watch event " + what);
    if (!env.err) env.err = e;
    std::optional<Error>* slot = p == kCore ? &env.coreErr : p == kAnnotations ? &env.annotationsErr
                                 : p == kStatus ? &env.statusErr : nullptr;
    if (slot != nullptr && !*slot) *slot = e;
  };
  auto str = [&](std::string_view span, std::string& out, const char* what, part p = kCore) {
    // null counts as absent: the member keeps its default and no error is set.
    if (span == "null") return;
    if (!stringValue(span, out)) fail(what, p);
  };
  bool ok = walker(event).members([&](std::string_view key, std::string_view v) {
    if (key == "type") {
      str(v, env.type, "type");
    } else if (key == "object") {
      if (v == "null") return;
      bool objOK = walker(v).members([&](std::string_view k, std::string_view ov) {
        if (k == "kind") {
          str(ov, env.kind, "object.kind", kStatus);
        } else if (k == "reason") {
          str(ov, env.reason, "object.reason", kStatus);
        } else if (k == "message") {
          str(ov, env.message, "object.message", kStatus);
        } else if (k == "code") {
          if (ov == "null") return;
          int64_t n = 0;
          auto [end, ec] = std::from_chars(ov.data(), ov.data() + ov.size(), n);
          // The whole span must be one integer that fits: 404 is taken, while 404.5 stops at the
          // dot and "404" in quotes fails at once. env.code is then left as it was.
          if (ec != std::errc() || end != ov.data() + ov.size()) fail("object.code", kStatus);
          else env.code = n;
        } else if (k == "metadata") {
          if (ov == "null") return;
          bool mdOK = walker(ov).members([&](std::string_view mk, std::string_view mv) {
            // A name of the wrong type is reported only in err, leaving the parts that decide
            // whether an event is usable untouched.
            if (mk == "name") str(mv, env.name, "object.metadata.name", kOther);
            else if (mk == "uid") str(mv, env.uid, "object.metadata.uid");
            else if (mk == "resourceVersion") str(mv, env.resourceVersion, "object.metadata.resourceVersion");
            else if (mk == "annotations" && mv != "null") {
              bool annOK = walker(mv).members([&](std::string_view ak, std::string_view av) {
                if (ak != "k8s.io/initial-events-end") return;
                std::string v;
                if (av != "null" && stringValue(av, v)) env.initialEventsEnd = v;
                else if (av != "null") fail("object.metadata.annotations", kAnnotations);
              });
              if (!annOK) fail("object.metadata.annotations", kAnnotations);
            }
          });
          // Counted as core, because uid and resourceVersion are inside metadata.
          if (!mdOK) fail("object.metadata");
        }
      });
      if (!objOK) fail("object");
    }
  });
  if (!ok) fail("envelope");
  return env;
}

Result<std::string> wrapAsAddedEvent(std::string_view item, std::string_view kind, std::string_view apiVersion) {
  std::string itemKind, itemAPIVersion;
  std::optional<Error> typeErr;
  bool isObject = walker(item).members([&](std::string_view k, std::string_view v) {
    // A null kind is treated like a missing one and filled in below; any other value that is not a
    // string is an error.
    if (k == "kind" && v != "null" && !stringValue(v, itemKind)) typeErr = Error("json: cannot unmarshal kind");
    if (k == "apiVersion" && v != "null" && !stringValue(v, itemAPIVersion))
      typeErr = Error("json: cannot unmarshal apiVersion");
  });
  if (typeErr) return Fail(Error::Wrap("decode list item TypeMeta: " + typeErr->Message(), *typeErr));
  // When the walk failed, the item goes on to the parser, which supplies the error message.
  if (isObject && !itemKind.empty() && !itemAPIVersion.empty()) {
    std::string ev;
    // 26 is the 25 bytes of the prefix plus the closing brace, so the buffer is allocated once.
    ev.reserve(item.size() + 26);
    ev.append(R"({"type":"ADDED","object":)").append(item).append("}");
    return ev;
  }
  auto doc = decodeJSON(item, DecodeMode::kLenient);
  if (!doc) return Fail(Error::Wrap("unmarshal list item: " + doc.error().Message(), doc.error()));
  if (!doc->is_object()) return Fail("list item is not a JSON object");
  // Only what is missing is filled in; a kind or apiVersion the item has itself is kept.
  if (itemKind.empty()) (*doc)["kind"] = std::string(kind);
  if (itemAPIVersion.empty()) (*doc)["apiVersion"] = std::string(apiVersion);
  // nlohmann's default object sorts its keys, so "object" precedes "type" here, the reverse of the
  // direct wrap. Readers must not depend on the order.
  nlohmann::json ev = {{"type", "ADDED"}, {"object", std::move(*doc)}};
  return jsonx::Dump(ev, jsonx::InvalidUTF8::kReplace);
}

}  // namespace quorvand::core::kubernetes::api

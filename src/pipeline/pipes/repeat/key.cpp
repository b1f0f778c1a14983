/*
 * Builds the byte string under which the repeat pipe compares events. `Key` writes the delivery
 * settings, then the event fields through `appendFields`, then the message without its own
 * timestamp, into one reused buffer. Texts of variable length are preceded by their length, except
 * the closing message, so neighbouring parts cannot run together.
 */
#include "pipeline/pipes/repeat/key.h"

#include <algorithm>
#include <variant>

#include "core/text/text.h"
#include "pipeline/pipes/internal/fields/fields.h"
#include "pipeline/pipes/internal/pattern/pattern.h"
#include "pipeline/pipes/repeat/stamp.h"

namespace quorvand::pipeline::pipes::repeat {
namespace {

// Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes AC 02.
void appendVarint(std::string& out, uint64_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Without the length, "ab" then "c" would equal "a" then "bc".
void appendText(std::string& out, std::string_view s) {
  appendVarint(out, s.size());
  out.append(s);
}

// A rendering of any other value: equal values alike, different values of
// one kind apart. The key never leaves the process.
void render(std::string& out, const FieldValue& v) {
  out.clear();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out = x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out = std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out = core::text::FormatFloat(x);
        } else if constexpr (std::is_same_v<T, Time>) {
          out = std::to_string(x.time_since_epoch().count());
        }
      },
      v);
}

}  // namespace

void KeyBuilder::appendFields(std::string& key, const EventFields* fields) {
  if (fields == nullptr) {
    // The same byte as a count of zero, so no field set and an empty one give equal keys.
    key.push_back('\0');
    return;
  }
  names_.clear();
  for (const auto& [name, value] : fields->V) {
    // A numeric offset differs from line to line and would keep repeats apart.
    if ((name == "file_offset" || name == "log.offset") && fields::TextOf(value) == nullptr) continue;
    names_.push_back(name);
  }
  // The set keeps its names in byte order already; sort for any other.
  if (!std::is_sorted(names_.begin(), names_.end())) std::sort(names_.begin(), names_.end());
  appendVarint(key, names_.size());
  for (std::string_view name : names_) {
    appendText(key, name);
    const FieldValue& v = *fields->V.get(name);
    if (const TextList* list = fields::TextListOf(v)) {
      // The kind byte keeps the text "1", a list holding "1" and the number 1 apart.
      key.push_back('m');
      appendVarint(key, list->size());
      for (const auto& e : *list) appendText(key, e);
    } else if (const std::string* s = fields::TextOf(v)) {
      key.push_back('s');
      appendText(key, *s);
    } else {
      key.push_back('v');
      render(value_, v);
      appendText(key, value_);
    }
  }
}

std::string_view KeyBuilder::Key(const Event& ev) {
  std::string& k = scratch_;
  k.clear();
  k.push_back(ev.ThruputExempt ? '\1' : '\0');
  appendText(k, ev.Writer);
  for (const std::string* text : {&ev.Annotations.Source, &ev.Annotations.Type, &ev.Annotations.Index}) {
    if (asWritten_ || text->find("{{") == std::string::npos) {
      appendText(k, *text);
    } else {
      appendText(k, pattern::routed(ev, *text));
    }
  }
  appendText(k, ev.Annotations.Host);
  appendText(k, ev.Annotations.Output);
  appendFields(k, ev.EventFields.get());
  const std::string_view m = ev.Message.view();
  const Cut cut = ownTimestamp(m, ev.Time);
  if (cut.found) {
    k.push_back('\1');
    // The start is recorded, so equal remainders cut at different places differ; the stamp's
    // length is not.
    appendVarint(k, static_cast<uint64_t>(cut.start));
    k.append(m.substr(0, static_cast<size_t>(cut.start)));
    k.append(m.substr(static_cast<size_t>(cut.end)));
  } else {
    k.push_back('\0');
    k.append(m);
  }
  return k;
}

}  // namespace quorvand::pipeline::pipes::repeat

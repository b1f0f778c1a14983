// Templates: settings that name where events go (index, source, source
// type, data stream, syslog line format) may refer to event fields.
//
// A reference is "{{", a field name of lower-case letters, digits, "_" and
// ".", any number of functions each written "::name(arguments)", and "}}":
//
//   {{namespace}}-logs                       prod-logs
//   {{kubernetes_namespace::replace(-,_)}}   the field with "-" made "_"
//   {{::coalesce(app, kubernetes_container_name)}}
//   {{timestamp::format(2006.01.02)}}        the event's day
//   {{name::path_escape()}}, {{name::query_escape()}}
//
// "host" and "type" read the annotations, "timestamp" the event time (in
// UTC; RFC 3339 without a format), "message" the message; any other name is
// looked up in the field sets in order, then under its other spelling
// (kubernetes_namespace finds kubernetes.namespace). A field that is
// missing leaves the reference as written when unresolved references are
// kept, and gives "-" otherwise; a field that is not a text leaves it as
// written. No value may grow past 64 KiB: such a reference becomes empty,
// with a warning at most once a minute for the whole process. Template
// problems are warnings about one reference; rendering never fails.
//
// Compile a template once (Template) and render it per event into a reused
// string; TemplateString does the same for a text that is only known at the
// call, keeping recently used templates compiled per thread.
//
//   static const Template index("{{namespace}}-logs");
//   const EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
//   out.clear();
//   TemplateData data;
//   data.Fields = sets;
//   data.Ev = &ev;
//   data.Annotations = &ev.Annotations;
//   data.KeepUnresolved = true;
//   index.AppendTo(out, data);
//
// A Template is immutable once built and safe to render from any number of
// threads at once over field sets that do not change meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/timefmt/timefmt.h"
#include "pipeline/annotations.h"
#include "pipeline/event_fields.h"

namespace quorvand::pipeline {

class Event;
class OncePer;

// The reference pattern, matched against a whole template for all
// non-overlapping references, left to right.
inline constexpr std::string_view kTemplateReferencePattern = R"({{([a-z0-9_\.]+)?(::[a-z_]+\([^)]*\))*}})";

// The largest value a template function may produce.
inline constexpr size_t kTemplateMaxValue = 65536;

// What a template reads when it is rendered.
struct TemplateData {
  // Searched in order; null entries are skipped.
  std::span<const EventFields* const> Fields;
  // Supplies the time for {{timestamp}}; null outside an event.
  const Event* Ev = nullptr;
  // Supplies {{message}}; absent outside an event's message.
  std::optional<std::string_view> Message;
  // Supplies {{host}} and {{type}}; null reads as empty annotations.
  const EventAnnotations* Annotations = nullptr;
  // A missing field keeps its reference as written (else it becomes "-").
  bool KeepUnresolved = false;
};

class Template {
 public:
  // The empty template.
  Template() = default;
  // Compiles `text`: finds its references and parses their functions once.
  // Any text is a template; text outside references is copied as written.
  explicit Template(std::string_view text);

  // The template text as given.
  const std::string& Text() const noexcept { return text_; }
  // True when the text has at least one reference.
  bool HasReferences() const noexcept { return !refs_.empty(); }

  // Appends the rendering to `out` (nothing is cleared).
  void AppendTo(std::string& out, const TemplateData& data) const;
  // The rendering as a new string.
  std::string Render(const TemplateData& data) const;

  // What a function of a reference does.
  enum class FuncKind : uint8_t { kMalformed, kUnknown, kReplace, kCoalesce, kPathEscape, kQueryEscape };
  // One function of a reference, parsed.
  struct Func {
    FuncKind kind = FuncKind::kUnknown;
    std::string text;               // as written, for messages
    std::vector<std::string> args;  // split at ","; coalesce args trimmed
  };
  // What a reference reads.
  enum class RefKind : uint8_t { kField, kHost, kType, kTimestamp, kMessage, kCoalesce };
  // One reference, parsed.
  struct Ref {
    uint32_t begin = 0;  // the match in the text
    uint32_t end = 0;
    RefKind kind = RefKind::kField;
    std::string name;
    std::vector<Func> funcs;
    // {{timestamp::format(...)}}: the layout; the other functions follow.
    std::optional<core::timefmt::Layout> layout;
  };

 private:
  void renderRef(std::string& out, const Ref& ref, const TemplateData& data) const;

  std::string text_;
  std::vector<Ref> refs_;
};

// Renders `text` over the field sets, event, message and annotations (see
// TemplateData). A text without "{{" is returned as it is, at the cost of
// one scan; others are compiled once per thread and kept while in use.
std::string TemplateString(std::string_view text, std::span<const EventFields* const> fields, const Event* ev,
                           std::optional<std::string_view> message, const EventAnnotations& annotations,
                           bool keepUnresolved);

// True when any of `templates` reads the field `name`: as a reference's
// field, or as an argument of any function (blanks and quotes trimmed), so
// that {{::coalesce(x, 'metric_name')}} reads metric_name.
bool TemplateReferences(std::string_view name, std::span<const std::string> templates);

// Expands the templates in the event's Index, Source and Type annotations,
// in that order, over [BaseFields, EventFields], the event and its
// annotations as they stand (Source sees the new Index, Type both). Host
// and Output are left as they are.
void OverrideAnnotationTemplates(Event& ev, bool keepUnresolved);

// OverrideAnnotationTemplates(ev, false) for a stream of events. A
// source's events carry the same annotations line after line, and most hold
// no template: the cache keeps the last index, source and source type texts
// found without one and skips the search while an event's texts are the
// same bytes. One cache per thread or per writer; not thread-safe.
class AnnotationTemplateCache {
 public:
  void Expand(Event& ev);

 private:
  std::string index_, source_, type_;  // all empty: nothing to expand
};

// The references in `text`, left to right (views into `text`).
std::vector<std::string_view> FindTemplateReferences(std::string_view text);

namespace detail {
// The gate of the too-long warning, shared by the whole process.
OncePer& TemplateWarned();
// Puts a fresh gate on `clock` in place of the process one (tests only).
void ResetTemplateWarnedForTest(core::Clock& clock);
}  // namespace detail

}  // namespace quorvand::pipeline

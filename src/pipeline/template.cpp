/*
 * Turns texts with "{{...}}" references into parsed references and renders them, copying the text
 * in between and filling in fields, annotations, the event time or the message. The Template
 * constructor parses, AppendTo walks the references in text order, renderRef picks each value and
 * applyFuncs runs the reference's functions over it. Values travel as views into the caller's data
 * or into per-thread buffers, so they must be appended before those buffers are used again. A
 * per-thread cache keeps compiled templates for TemplateString, and one process-wide gate holds
 * back the too-long warning.
 */
#include "pipeline/template.h"

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/log/logger.h"
#include "core/text/text.h"
#include "pipeline/event.h"
#include "pipeline/field_names.h"
#include "pipeline/once_per.h"
#include "pipeline/reserved.h"
#include "pipeline/same_bytes.h"

namespace quorvand::pipeline {
namespace {

auto& logger() {
  static auto& l = core::log::ForPackage();
  return l;
}

constexpr auto kTooLongWarnPeriod = std::chrono::minutes(1);
// Templates compiled per thread by TemplateString; the cache starts over
// when it is full, so texts that change with every event cannot grow it.
constexpr size_t kThreadCacheSize = 64;

const re2::RE2& referencePattern() {
  // Never deleted, so a thread still compiling templates while the process exits finds the pattern
  // intact. An RE2 object may be matched from several threads at once.
  static const re2::RE2* re =
      new re2::RE2(re2::StringPiece(kTemplateReferencePattern.data(), kTemplateReferencePattern.size()));
  return *re;
}

// Keeps empty pieces and returns at least one, so callers may read the first unchecked: "" gives
// {""}, and "::f()" gives {"", "f()"}. The pieces are views into s. sep must not be empty, or the
// search would match at pos forever.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t i = s.find(sep, pos);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, i - pos));
    pos = i + sep.size();
  }
}

// s without any leading or trailing characters of `set`.
std::string_view trimChars(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// The text of a field value, when it is one.
bool textOf(const FieldValue* v, std::string_view& out) {
  if (const auto* s = std::get_if<std::string>(v)) {
    out = *s;
    return true;
  }
  // A TextRef may hold nothing; the check keeps it from being dereferenced, and the field then
  // counts as not a text.
  if (const auto* r = std::get_if<TextRef>(v); r != nullptr && *r) {
    out = **r;
    return true;
  }
  return false;
}

// A value's default text form, for messages.
std::string valueForm(const FieldValue& v) {
  if (const auto* l = std::get_if<TextList>(&v)) return core::text::FormatList(*l);
  if (const auto* r = std::get_if<TextListRef>(&v)) return core::text::FormatList(*r ? **r : TextList{});
  std::string scratch;
  std::string_view text;
  detail::fieldValueText(v, scratch, text);
  return std::string(text);
}

// The other spelling of `name` into `out`; false when it is the same.
bool otherSpellingInto(std::string_view name, std::string& out) {
  if (DottedSpellingInto(name, out)) return true;
  return UnderscoreSpellingInto(name, out);
}

const FieldValue* lookupInSets(std::span<const EventFields* const> sets, std::string_view name) {
  for (const EventFields* s : sets) {
    if (s == nullptr) continue;
    if (const FieldValue* v = s->V.get(name)) return v;
  }
  return nullptr;
}

// A reference's field: the name in every set in order, then its other
// spelling in every set.
const FieldValue* findField(std::span<const EventFields* const> sets, std::string_view name, std::string& scratch) {
  // The written spelling in a later set wins over the other spelling in an earlier one: with
  // kubernetes.app in the first set and kubernetes_app in the second, {{kubernetes_app}} reads the
  // second.
  if (const FieldValue* v = lookupInSets(sets, name)) return v;
  if (!otherSpellingInto(name, scratch)) return nullptr;
  return lookupInSets(sets, scratch);
}

// The name, else its other spelling, in one set.
const FieldValue* findInSet(const EventFields& set, std::string_view name, std::string& scratch) {
  // The order differs from findField: both spellings are tried here before the caller moves to its
  // next set, so for coalesce an earlier set wins whichever spelling it holds.
  if (const FieldValue* v = set.V.get(name)) return v;
  if (!otherSpellingInto(name, scratch)) return nullptr;
  return set.V.get(scratch);
}

void warnNotString(std::string_view what) {
  logger().Warn().Printf("cannot use {} as template (not a string)", what);
}

void warnTooLong(std::string_view func, size_t length) {
  if (!detail::TemplateWarned().Allow(kTooLongWarnPeriod)) return;
  logger().Warn().Printf(
      "template function {} would make its value {} bytes long, past the {} a template may; leaving it empty",
      core::text::QuoteRunes(func, 64), length, kTemplateMaxValue);
}

// Bytes of v that an empty "old" matches before: one per character plus
// the end (bytes that are not UTF-8 count as one character each).
size_t emptyMatches(std::string_view v) {
  // Starts at 1 for the match at the end: "ab" gives 3 and an empty value gives 1, the same places
  // where replaceAll inserts.
  size_t n = 1;
  for (size_t i = 0; i < v.size(); ++n) i += core::text::DecodeRune(v.substr(i)).width;
  return n;
}

// Must find the same matches as replaceAll, because applyFuncs works out the new length from this
// count before anything is built. Matches do not overlap: "aa" occurs once in "aaa".
size_t countOccurrences(std::string_view v, std::string_view old) {
  if (old.empty()) return emptyMatches(v);
  size_t n = 0;
  for (size_t i = v.find(old); i != std::string_view::npos; i = v.find(old, i + old.size())) ++n;
  return n;
}

// Clears out first, so v, old and with must not point into it. An empty old puts with before each
// character and at the end: "ab" with "-" becomes "-a-b-".
void replaceAll(std::string_view v, std::string_view old, std::string_view with, std::string& out) {
  out.clear();
  if (old.empty()) {
    out.append(with);
    for (size_t i = 0; i < v.size();) {
      size_t w = core::text::DecodeRune(v.substr(i)).width;
      out.append(v.substr(i, w));
      out.append(with);
      i += w;
    }
    return;
  }
  size_t pos = 0;
  for (size_t i = v.find(old); i != std::string_view::npos; i = v.find(old, pos)) {
    out.append(v.substr(pos, i - pos));
    out.append(with);
    pos = i + old.size();
  }
  out.append(v.substr(pos));
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

bool pathKeeps(unsigned char c) {
  return unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

// The escaped length of v for a path segment or a query component.
size_t escapedLength(std::string_view v, bool path) {
  // Has to classify bytes exactly as escape does, since the size limit is checked on this number.
  // "a b/" counts 7 for a path ("a%20b%2F") and 5 for a query ("a+b%2F").
  size_t n = 0;
  for (unsigned char c : v) {
    if (path ? pathKeeps(c) : (unreserved(c) || c == ' ')) {
      ++n;
    } else {
      n += 3;
    }
  }
  return n;
}

// Works on bytes, not characters, so each byte of a multi-byte character gets its own "%XX". The
// loop variable is unsigned because a negative char would index outside hex.
void escape(std::string_view v, bool path, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out.clear();
  for (unsigned char c : v) {
    if (path ? pathKeeps(c) : unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (!path && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
}

Template::Func parseFunc(std::string_view f) {
  Template::Func fn;
  fn.text.assign(f);
  // Searching from 1 demands at least one character ahead of the parenthesis. Together with the
  // final ")" this makes the length taken for args below at least zero: "replace(-,_)" has 12
  // bytes with "(" at 7, leaving the 3 bytes "-,_".
  size_t open = f.size() > 1 ? f.find('(', 1) : std::string_view::npos;
  if (open == std::string_view::npos || !f.ends_with(')')) {
    fn.kind = Template::FuncKind::kMalformed;
    return fn;
  }
  open = f.find('(');
  std::string_view name = f.substr(0, open);
  std::string_view args = f.substr(open + 1, f.size() - open - 2);
  if (name == "replace") {
    fn.kind = Template::FuncKind::kReplace;
    // Blanks stay part of the arguments here, since a blank can be what is replaced or inserted;
    // the names given to coalesce are trimmed instead.
    for (std::string_view a : split(args, ",")) fn.args.emplace_back(a);
  } else if (name == "coalesce") {
    fn.kind = Template::FuncKind::kCoalesce;
    for (std::string_view a : split(args, ",")) fn.args.emplace_back(detail::TrimSpace(a));
  } else if (name == "path_escape") {
    fn.kind = Template::FuncKind::kPathEscape;
  } else if (name == "query_escape") {
    fn.kind = Template::FuncKind::kQueryEscape;
  } else {
    fn.kind = Template::FuncKind::kUnknown;
  }
  return fn;
}

// Per-thread working buffers of function chains.
struct Scratch {
  std::string a;
  std::string b;
  std::string spelling;
};
// One set of buffers per thread lets concurrent renders share a Template without a lock. A view
// into them holds only until the next reference is rendered on the same thread.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Tells renderRef what to append: the value, nothing (a result over the limit), or "-" (coalesce
// found no text).
enum class Outcome { kValue, kEmpty, kDash };

// Applies the functions to v, left to right. v may end up pointing into
// s.a, or at a field of the sets.
Outcome applyFuncs(std::span<const Template::Func> funcs, std::string_view& v, const TemplateData& data,
                   Scratch& s) {
  for (const Template::Func& f : funcs) {
    switch (f.kind) {
      case Template::FuncKind::kMalformed:
        logger().Warn().Printf("unknown function {}", f.text);
        // Ends the chain and keeps the value reached so far, whereas an unknown function is
        // skipped and the ones after it still run.
        return Outcome::kValue;
      case Template::FuncKind::kUnknown:
        logger().Warn().Printf("unknown function {}", f.text);
        break;
      case Template::FuncKind::kReplace: {
        if (f.args.size() != 2) {
          logger().Warn().Printf("expecting 2 arguments for replace function");
          break;
        }
        const std::string& old = f.args[0];
        const std::string& with = f.args[1];
        size_t count = countOccurrences(v, old);
        // Signed, because the replacement may be shorter than what it replaces: "a--b" with "--"
        // removed is 4 + 1 * (0 - 2) = 2. Checking the length first means an oversized result is
        // never built.
        auto length = static_cast<int64_t>(v.size()) +
                      static_cast<int64_t>(count) * (static_cast<int64_t>(with.size()) - static_cast<int64_t>(old.size()));
        if (length > static_cast<int64_t>(kTemplateMaxValue)) {
          warnTooLong(f.text, static_cast<size_t>(length));
          return Outcome::kEmpty;
        }
        if (count == 0) break;
        replaceAll(v, old, with, s.b);
        // v may still point into s.a from an earlier function, so the result is built in s.b and
        // swapped in afterwards. Writing straight into s.a would destroy the input while it is
        // read.
        s.a.swap(s.b);
        v = s.a;
        break;
      }
      case Template::FuncKind::kCoalesce: {
        if (f.args.size() < 2) logger().Warn().Printf("expecting at least 2 arguments for coalesce function");
        bool found = false;
        // Goes by argument first and by set second, so the first name found as a text in any set
        // wins. An empty text counts as found; a field that is not a text is warned about and
        // passed over. The value coming in is replaced, not used as a candidate.
        for (const std::string& part : f.args) {
          for (const EventFields* set : data.Fields) {
            if (set == nullptr) continue;
            const FieldValue* fv = findInSet(*set, part, s.spelling);
            if (fv == nullptr) continue;
            std::string_view text;
            if (textOf(fv, text)) {
              v = text;
              found = true;
              break;
            }
            warnNotString(valueForm(*fv));
          }
          if (found) break;
        }
        // Ends the chain, so later functions do not act on the "-". KeepUnresolved has no say
        // here.
        if (!found) return Outcome::kDash;
        break;
      }
      case Template::FuncKind::kPathEscape:
      case Template::FuncKind::kQueryEscape: {
        bool path = f.kind == Template::FuncKind::kPathEscape;
        size_t length = escapedLength(v, path);
        if (length > kTemplateMaxValue) {
          warnTooLong(f.text, length);
          return Outcome::kEmpty;
        }
        // An equal length proves nothing changed for a path, but a query turns a blank into "+" at
        // the same length: "a b" and "a+b" both have 3 bytes. Hence the extra search for blanks.
        if (length == v.size() && (path || v.find(' ') == std::string_view::npos)) break;  // nothing to escape
        escape(v, path, s.b);
        s.a.swap(s.b);
        v = s.a;
        break;
      }
    }
  }
  return Outcome::kValue;
}

const core::timefmt::Layout& rfc3339() {
  static const core::timefmt::Layout layout(core::timefmt::kRFC3339);
  return layout;
}

const core::timefmt::Zone& utcZone() {
  static const core::timefmt::Zone zone = core::timefmt::UTCZone();
  return zone;
}

// The process gate, and the gates tests put in its place (kept alive: a
// render on another thread may still hold an older one).
struct TemplateGates {
  std::mutex mu;
  std::vector<std::unique_ptr<OncePer>> all;
  // Read without the mutex, which guards only the list of gates.
  std::atomic<OncePer*> current{nullptr};

  TemplateGates() {
    all.push_back(std::make_unique<OncePer>());
    current.store(all.back().get());
  }
};

TemplateGates& templateGates() {
  static auto* gates = new TemplateGates();
  return *gates;
}

}  // namespace

namespace detail {
OncePer& TemplateWarned() { return *templateGates().current.load(std::memory_order_acquire); }

void ResetTemplateWarnedForTest(core::Clock& clock) {
  TemplateGates& gates = templateGates();
  std::lock_guard lock(gates.mu);
  gates.all.push_back(std::make_unique<OncePer>(clock));
  // The release store pairs with the acquire load in TemplateWarned, so a thread that sees the new
  // pointer also sees a fully built gate. Older gates stay in the list and remain valid for
  // renders still holding them.
  gates.current.store(gates.all.back().get(), std::memory_order_release);
}
}  // namespace detail

// The views point into text, so the caller must keep it alive and unchanged while using them.
std::vector<std::string_view> FindTemplateReferences(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.find("{{") == std::string_view::npos) return out;
  const re2::RE2& re = referencePattern();
  re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
    // Every match holds at least "{{}}", so the search always moves on.
    pos = end;
  }
  return out;
}

Template::Template(std::string_view text) : text_(text) {
  // Searches the member copy, not the parameter, because the offsets below are measured from
  // text_.data().
  for (std::string_view m : FindTemplateReferences(text_)) {
    Ref ref;
    // Offsets, unlike views, remain right when the Template is moved and its text changes address.
    ref.begin = static_cast<uint32_t>(m.data() - text_.data());
    ref.end = static_cast<uint32_t>(ref.begin + m.size());
    std::vector<std::string_view> parts = split(trimChars(m, "{}"), "::");
    ref.name.assign(parts[0]);
    std::span<const std::string_view> funcs(parts.begin() + 1, parts.end());
    if (ref.name == "host") {
      ref.kind = RefKind::kHost;
    } else if (ref.name == "type") {
      ref.kind = RefKind::kType;
      // Dropped when compiling: renderRef appends the type directly and runs no functions on it.
      // The message is handled the same way, while host keeps its functions.
      funcs = {};
    } else if (ref.name == "timestamp") {
      ref.kind = RefKind::kTimestamp;
      if (!funcs.empty() && funcs[0].starts_with("format(") && funcs[0].ends_with(")")) {
        std::string_view first = funcs[0];
        // Cuts off the 7 bytes of "format(" and the closing ")": "format(2006.01.02)" has 18
        // bytes, so 10 remain. Only a format in first place is recognised; otherwise the timestamp
        // loses its functions and is written as RFC 3339.
        ref.layout.emplace(first.substr(7, first.size() - 8));
        funcs = funcs.subspan(1);
      } else {
        funcs = {};
      }
    } else if (ref.name == "message") {
      ref.kind = RefKind::kMessage;
      funcs = {};
    } else if (ref.name.empty() && !funcs.empty() && funcs[0].starts_with("coalesce(")) {
      // The coalesce call stays in the function list and does the look-up when rendered; the value
      // merely starts empty. Other references without a name remain kField and look up the empty
      // name.
      ref.kind = RefKind::kCoalesce;
    }
    for (std::string_view f : funcs) ref.funcs.push_back(parseFunc(f));
    refs_.push_back(std::move(ref));
  }
}

void Template::renderRef(std::string& out, const Ref& ref, const TemplateData& data) const {
  std::string_view m(text_.data() + ref.begin, ref.end - ref.begin);
  static const EventAnnotations kNoAnnotations;
  const EventAnnotations& ann = data.Annotations != nullptr ? *data.Annotations : kNoAnnotations;
  Scratch& s = scratch();
  std::string_view v;
  switch (ref.kind) {
    case RefKind::kType:
      out.append(ann.Type);
      return;
    case RefKind::kMessage:
      // Without a message the reference stays as written even when KeepUnresolved is false, as
      // does a timestamp without an event. That flag decides only about missing fields.
      out.append(data.Message ? *data.Message : m);
      return;
    case RefKind::kTimestamp:
      if (data.Ev == nullptr) {
        out.append(m);
        return;
      }
      if (!ref.layout) {
        rfc3339().AppendFormat(out, data.Ev->Time, utcZone());
        return;
      }
      s.a.clear();
      ref.layout->AppendFormat(s.a, data.Ev->Time, utcZone());
      v = s.a;
      break;
    case RefKind::kHost:
      v = ann.Host;
      break;
    case RefKind::kCoalesce:
      v = {};
      break;
    case RefKind::kField: {
      const FieldValue* fv = findField(data.Fields, ref.name, s.spelling);
      if (fv == nullptr) {
        // Returns before any function runs, so a coalesce later in the chain does not stand in for
        // a missing named field.
        out.append(data.KeepUnresolved ? m : std::string_view("-"));
        return;
      }
      if (!textOf(fv, v)) {
        warnNotString(ref.name);
        out.append(m);
        return;
      }
      break;
    }
  }
  // The size limit is applied by the functions, so a plain value is appended whole, whatever its
  // length.
  if (ref.funcs.empty()) {
    out.append(v);
    return;
  }
  switch (applyFuncs(ref.funcs, v, data, s)) {
    case Outcome::kValue:
      out.append(v);
      return;
    case Outcome::kEmpty:
      return;
    case Outcome::kDash:
      out.push_back('-');
      return;
  }
}

// Relies on refs_ being in text order without overlaps. For "a{{x}}b" the reference spans 1 to 6:
// "a" is copied, the value appended, then the rest from 6. Nothing in data may point into out,
// since appending can move its storage.
void Template::AppendTo(std::string& out, const TemplateData& data) const {
  size_t pos = 0;
  for (const Ref& ref : refs_) {
    out.append(text_, pos, ref.begin - pos);
    renderRef(out, ref, data);
    pos = ref.end;
  }
  out.append(text_, pos, std::string::npos);
}

std::string Template::Render(const TemplateData& data) const {
  std::string out;
  AppendTo(out, data);
  return out;
}

std::string TemplateString(std::string_view text, std::span<const EventFields* const> fields, const Event* ev,
                           std::optional<std::string_view> message, const EventAnnotations& annotations,
                           bool keepUnresolved) {
  if (text.find("{{") == std::string_view::npos) return std::string(text);
  // NameHash with std::equal_to<> lets find take the view itself, so a hit builds no string for
  // the key.
  thread_local std::unordered_map<std::string, std::unique_ptr<Template>, NameHash, std::equal_to<>> cache;
  auto it = cache.find(text);
  if (it == cache.end()) {
    // Clearing invalidates every iterator, which is harmless because it is assigned anew on the
    // next line. The 65th distinct text on a thread triggers this.
    if (cache.size() >= kThreadCacheSize) cache.clear();
    it = cache.emplace(std::string(text), std::make_unique<Template>(text)).first;
  }
  TemplateData data{fields, ev, message, &annotations, keepUnresolved};
  return it->second->Render(data);
}

// Works on the raw pieces rather than a compiled Template, so arguments of every function count,
// even those of replace that merely look like a name. Names are compared exactly as spelled; the
// other spelling is not tried.
bool TemplateReferences(std::string_view name, std::span<const std::string> templates) {
  for (const std::string& t : templates) {
    for (std::string_view m : FindTemplateReferences(t)) {
      std::string_view inner = m;
      if (inner.starts_with("{{")) inner.remove_prefix(2);
      if (inner.ends_with("}}")) inner.remove_suffix(2);
      std::vector<std::string_view> parts = split(inner, "::");
      if (parts[0] == name) return true;
      for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view f = parts[i];
        size_t open = f.find('(');
        size_t close = f.rfind(')');
        // Skips pieces without a complete argument list, which also keeps the length below from
        // wrapping around.
        if (open == std::string_view::npos || close == std::string_view::npos || close < open) continue;
        for (std::string_view arg : split(f.substr(open + 1, close - open - 1), ",")) {
          if (trimChars(detail::TrimSpace(arg), "\"'") == name) return true;
        }
      }
    }
  }
  return false;
}

void OverrideAnnotationTemplates(Event& ev, bool keepUnresolved) {
  const EventFields* sets[] = {ev.BaseFields.get(), ev.EventFields.get()};
  for (std::string EventAnnotations::*field : {&EventAnnotations::Index, &EventAnnotations::Source,
                                               &EventAnnotations::Type}) {
    const std::string& text = ev.Annotations.*field;
    if (text.find("{{") == std::string::npos) continue;
    // Rendered into a new text first: the template reads the annotations.
    std::string rendered = TemplateString(text, sets, &ev, std::nullopt, ev.Annotations, keepUnresolved);
    ev.EditAnnotations().*field = std::move(rendered);
  }
}

void AnnotationTemplateCache::Expand(Event& ev) {
  const EventAnnotations& a = ev.Annotations;
  // The remembered texts never contain "{{", so equality with all three shows there is nothing to
  // expand. A new cache holds empty texts and thus already skips events whose three annotations
  // are empty.
  if (SameBytes(a.Index, index_) && SameBytes(a.Source, source_) && SameBytes(a.Type, type_)) return;
  OverrideAnnotationTemplates(ev, false);
  constexpr std::string_view mark = "{{";
  // Reads the annotations after the expansion. A "{{" can survive it, for example {{message}},
  // which is rendered without a message here; such texts are not remembered, so the next event
  // carrying them is expanded again.
  if (a.Index.find(mark) == std::string::npos && a.Source.find(mark) == std::string::npos &&
      a.Type.find(mark) == std::string::npos) {
    index_.assign(a.Index);
    source_.assign(a.Source);
    type_.assign(a.Type);
  }
}

}  // namespace quorvand::pipeline

/*
 * Decides whether a field name or a source type belongs to the agent itself. Names are first
 * brought to one form, with outer white space trimmed, case folded and, for fields, separators
 * unified, so that different spellings of one name compare equal. The result is looked up in fixed
 * lists and in names derived from the configured environment and fields prefix. A source type may
 * be a template, and is then judged by the text after its last reference. The derived types sit in
 * an atomic shared pointer and are rebuilt when either setting differs from the one they were
 * built for.
 */
#include "pipeline/reserved.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "core/text/text.h"
#include "pipeline/field_names.h"
#include "pipeline/template.h"

namespace quorvand::pipeline {
namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The smallest member of each simple case-folding orbit that has more than
// one member, keyed by the orbit's folded form. Built on first use from
// ICU's folding of every code point.
const std::unordered_map<char32_t, char32_t>& orbitMinimum() {
  // The map is allocated and not freed, so it stays usable while other static objects are
  // destroyed. The initialiser runs once even when several threads arrive together.
  static const auto* table = [] {
    auto* m = new std::unordered_map<char32_t, char32_t>();
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
      auto f = static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
      // A code point that folds to itself adds no entry; it enters the minimum as f when another
      // one folds to it. K and the Kelvin sign U+212A both fold to k, which gives k the minimum K.
      if (f == static_cast<char32_t>(c)) continue;
      auto [it, inserted] = m->try_emplace(f, std::min(f, static_cast<char32_t>(c)));
      if (!inserted) it->second = std::min(it->second, static_cast<char32_t>(c));
    }
    return m;
  }();
  return *table;
}

// Members of one orbit map to the same character: the rune is folded, replaced by the orbit's
// smallest member and lowered. U+212A becomes k, then K, then k again, which is what the ASCII
// shortcut gives for K.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  auto f = static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
  char32_t least = f;
  const auto& table = orbitMinimum();
  if (auto it = table.find(f); it != table.end()) least = std::min(least, it->second);
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(least)));
}

bool inList(std::string_view s, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The reserved source types built for one environment name and fields
// prefix.
struct reservedTypeList {
  std::string environment;
  std::string fieldsPrefix;
  std::shared_ptr<std::vector<std::string>> names;
  std::unordered_set<std::string_view> lookup;  // views into *names
};

std::atomic<std::shared_ptr<const reservedTypeList>>& reservedTypeCache() {
  static std::atomic<std::shared_ptr<const reservedTypeList>> cache;
  return cache;
}

std::shared_ptr<const reservedTypeList> buildReservedTypes(std::string_view environment, std::string_view prefix) {
  auto list = std::make_shared<reservedTypeList>();
  list->environment.assign(environment);
  list->fieldsPrefix.assign(prefix);
  std::vector<std::string> families(std::begin(kReservedTypeFamilies), std::end(kReservedTypeFamilies));
  std::string prefixFamily = FieldKey(prefix);
  while (!prefixFamily.empty() && prefixFamily.back() == '_') prefixFamily.pop_back();
  for (std::string_view candidate : {environment, std::string_view(prefixFamily)}) {
    std::string folded = foldCase(candidate);
    // An empty name would yield types beginning with "_", and one already in the list would yield
    // the same types twice.
    if (folded.empty() || std::find(families.begin(), families.end(), folded) != families.end()) continue;
    families.push_back(std::move(folded));
  }
  auto names = std::make_shared<std::vector<std::string>>(std::begin(kReservedBareTypes), std::end(kReservedBareTypes));
  for (const std::string& f : families) {
    for (std::string_view s : kReservedTypeSuffixes) names->push_back(f + "_" + std::string(s));
    if (f == "macos")
      for (std::string_view s : kReservedMacOSSuffixes) names->push_back(f + "_" + std::string(s));
  }
  size_t n = names->size();
  names->reserve(2 * n);
  // Stops at the n counted beforehand, so the names appended here get no second suffix.
  for (size_t i = 0; i < n; ++i) names->push_back((*names)[i] + "_patterns");
  list->names = std::move(names);
  list->lookup.reserve(list->names->size());
  for (const std::string& name : *list->names) list->lookup.insert(name);
  return list;
}

std::shared_ptr<const reservedTypeList> reservedTypes() {
  std::string_view environment = ConfiguredEnvironment();
  std::string_view prefix = ConfiguredFieldsPrefix();
  auto& cache = reservedTypeCache();
  std::shared_ptr<const reservedTypeList> list = cache.load(std::memory_order_acquire);
  // The cache holds one list; a changed setting fails this comparison and the list is replaced. A
  // reader still using the old one keeps it alive through its own pointer.
  if (list && list->environment == environment && list->fieldsPrefix == prefix) return list;
  // Two threads finding the cache stale may both build; both lists are equal.
  list = buildReservedTypes(environment, prefix);
  cache.store(list, std::memory_order_release);
  return list;
}

// True for a name that FieldKeyInto can return as it is, which spares the copy. A single
// underscore passes; two in a row do not, since they have to become one.
bool normalFieldKey(std::string_view name) {
  char prev = 0;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok || (c == '_' && prev == '_')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

namespace detail {

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, width] = core::text::DecodeRune(s.substr(begin));
    // An invalid byte decodes as U+FFFD, which is not a space.
    if (!isSpaceRune(r)) break;
    begin += width;
  }
  // end follows the last character that is not a space, so inner spaces stay: " a b " gives begin
  // 1, end 4 and "a b". A text of spaces alone leaves end at begin and yields an empty view.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    auto [r, width] = core::text::DecodeRune(s.substr(i));
    i += width;
    if (!isSpaceRune(r)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace detail

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(foldRune(c)));
      ++i;
      continue;
    }
    auto [r, width] = core::text::DecodeRune(s.substr(i));
    core::text::AppendRune(out, foldRune(r));
    i += width;
  }
  return out;
}

bool hasControlCharacter(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return true;
      ++i;
      continue;
    }
    // The controls U+0080 to U+009F take two bytes in UTF-8, so they show only after decoding.
    auto [r, width] = core::text::DecodeRune(s.substr(i));
    if (r >= 0x80 && r <= 0x9F) return true;
    i += width;
  }
  return false;
}

// The result points into name or into scratch, so both must outlive it and scratch must stay
// unchanged meanwhile. " Kubernetes.Pod__Name " becomes kubernetes_pod_name.
std::string_view FieldKeyInto(std::string_view name, std::string& scratch) {
  if (normalFieldKey(name)) return name;
  std::string_view trimmed = detail::TrimSpace(name);
  // "__" becomes "." and then every "." "_": one pass does both.
  std::string joined;
  joined.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed[i] == '_' && i + 1 < trimmed.size() && trimmed[i + 1] == '_') {
      joined.push_back('_');
      ++i;
    } else if (trimmed[i] == '.') {
      joined.push_back('_');
    } else {
      joined.push_back(trimmed[i]);
    }
  }
  scratch = foldCase(joined);
  return scratch;
}

std::string FieldKey(std::string_view name) {
  std::string scratch;
  std::string_view key = FieldKeyInto(name, scratch);
  if (key.data() == scratch.data()) return scratch;
  return std::string(key);
}

bool ReservedField(std::string_view name) {
  std::string scratch;
  std::string_view key = FieldKeyInto(name, scratch);
  if (key.starts_with("syslog_") || key == "systemd_unit") return true;
  return IdentityField(name);
}

bool IdentityField(std::string_view name) {
  // Looks at the raw name, before TrimSpace could drop a tab or line feed from its ends.
  if (hasControlCharacter(name)) return true;
  std::string scratch;
  std::string_view key = FieldKeyInto(name, scratch);
  if (key == "sourcetype" || inList(key, kEcsIdentityFields)) return true;
  auto identified = [&](std::string_view prefix) {
    return key.starts_with(prefix) && inList(key.substr(prefix.size()), kIdentityFields);
  };
  for (std::string_view p : kIdentityPrefixes)
    if (identified(p)) return true;
  std::string_view configured = ConfiguredFieldsPrefix();
  if (!configured.empty() && identified(FieldKey(configured))) return true;
  return false;
}

bool hostLogsType(std::string_view t) {
  std::string folded = foldCase(detail::TrimSpace(t));
  // The underscore matters: my_host_logs matches, myhost_logs does not.
  return folded == "host_logs" || folded.ends_with("_host_logs");
}

std::shared_ptr<const std::vector<std::string>> ReservedTypes() {
  auto list = reservedTypes();
  // Shares ownership of the whole list while pointing at its names, so the vector lives as long as
  // the caller keeps the pointer.
  return std::shared_ptr<const std::vector<std::string>>(list, list->names.get());
}

bool ReservedType(std::string_view sourceType) {
  if (hasControlCharacter(sourceType)) return true;
  std::string_view s = detail::TrimSpace(sourceType);
  std::vector<std::string_view> refs = FindTemplateReferences(s);
  auto list = reservedTypes();
  if (refs.empty()) {
    if (hostLogsType(s)) return true;
    return list->lookup.contains(foldCase(s));
  }
  const std::string_view last = refs.back();
  // The references must be views into s, because the offset comes from subtracting their pointers.
  std::string_view tail = detail::TrimSpace(s.substr(static_cast<size_t>(last.data() - s.data()) + last.size()));
  if (tail.find_first_of("{}") != std::string_view::npos) return true;  // a broken template
  std::string folded = foldCase(tail);
  if (hostLogsType(folded)) return true;
  // The template could still complete a host-log type.
  if (std::string_view("_host_logs").ends_with(folded)) return true;
  for (const std::string& name : *list->names)
    if (name.ends_with(folded)) return true;
  return false;
}

}  // namespace quorvand::pipeline

/*
 * Turns a property list into edits of the section map by way of a table whose rows pair a value
 * kind with a function. applyManagedPreferences reads and parses the file, and only a dictionary
 * root reaches applyManaged, which looks up the row, converts the value to the row's kind, lets
 * the row edit the map and records the text it returns. Rows write mostly through set and unset,
 * which lower-case names, so code that touches the map directly has to use lower-case literals.
 * The rows share one map and run in dictionary order, so later keys see what earlier ones changed.
 */
#include "configuration/managed.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <variant>

#include "configuration/load.h"
#include "configuration/util.h"
#include "core/plist/plist.h"
#include "core/readfile.h"
#include "core/syserr.h"

namespace quorvand::configuration {
namespace {

// A preference value converted to the kind of its row.
using managedValue = std::variant<std::string, bool, std::vector<std::string>>;

// One row of the table: the kind of value it takes and what it does with it
// (changes the section map, returns the Sets text).
struct managedKey {
  // One of the three constants below. It decides which alternative of managedValue reaches apply,
  // so the std::get in the function has to match it or it throws.
  std::string_view kind;
  std::function<std::string(core::ini::Content&, const managedValue&, ManagedReport&)> apply;
};

constexpr std::string_view kString = "string";
constexpr std::string_view kBoolean = "boolean";
constexpr std::string_view kStrings = "array of strings";

// Nothing is coerced: the string "true" is not accepted for a boolean row. A kind that is neither
// string nor boolean is treated as the array kind, so a new kind needs its own branch before that
// point.
std::optional<managedValue> convert(std::string_view kind, const core::plist::Value& v) {
  if (kind == kString) {
    if (const std::string* s = v.AsString()) return managedValue(*s);
    return std::nullopt;
  }
  if (kind == kBoolean) {
    if (auto b = v.AsBoolean()) return managedValue(*b);
    return std::nullopt;
  }
  const core::plist::Array* a = v.AsArray();
  if (a == nullptr) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(a->size());
  for (const auto& e : *a) {
    // One element that is not a string rejects the whole array, so a row never sees a partial
    // list. An empty array passes and gives an empty vector.
    const std::string* s = e.AsString();
    if (s == nullptr) return std::nullopt;
    items.push_back(*s);
  }
  return managedValue(std::move(items));
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// "[section] key", as the rows that set one key of one section report it.
std::string sets(std::string_view section, std::string_view key) {
  return "[" + std::string(section) + "] " + std::string(key);
}

// A row that sets one key of one section to a text.
managedKey stringKey(std::string_view section, std::string_view key) {
  // The lambda stores the views, not the text, and ends up in a static table, so section and key
  // need static storage, as the literals in managedKeys have.
  return {kString, [section, key](core::ini::Content& c, const managedValue& v, ManagedReport&) {
            set(c, section, key, std::get<std::string>(v));
            return sets(section, key);
          }};
}

// A row that sets one key of one section to a boolean.
managedKey boolKey(std::string_view section, std::string_view key) {
  return {kBoolean, [section, key](core::ini::Content& c, const managedValue& v, ManagedReport&) {
            set(c, section, key, boolText(std::get<bool>(v)));
            return sets(section, key);
          }};
}

// A row that switches an input on: `disabled` is set to the negation.
managedKey enableKey(std::string_view section) {
  // True is stored as disabled = "false" and false as "true". The section is created when the
  // configuration lacks it.
  return {kBoolean, [section](core::ini::Content& c, const managedValue& v, ManagedReport&) {
            set(c, section, "disabled", boolText(!std::get<bool>(v)));
            return sets(section, "disabled") + " (its negation)";
          }};
}

// The head ends in an open bracket and sep closes one and opens the next: {"a", "b"} with "index
// of [" and "], [" gives "index of [a], [b]". An empty list would give "index of []", which
// applyEventsIndex avoids by returning earlier.
std::string joinSections(const std::vector<std::string>& names, std::string_view head, std::string_view sep) {
  std::string out(head);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  out += "]";
  return out;
}

// The sections whose index EventsIndex sets (besides every input.files::).
constexpr std::string_view kEventsSections[] = {"input.macos_logs", "input.macos_events", "input.macos_crash_reports",
                                                "input.macos_connections", "input.macos_apps"};
// The trailing colons keep the plain input.macos_logs section from matching as a pack.
constexpr std::string_view kLogPackFamily = "input.macos_logs::";

std::string applySplunkURL(core::ini::Content& c, const managedValue& v, ManagedReport&) {
  const std::string& url = std::get<std::string>(v);
  if (auto section = c.find("output.splunk"); section != c.end()) {
    // A managed endpoint replaces the whole endpoint list; an acknowledgement
    // URL of the old endpoint would point at a host that never saw the events.
    auto& values = section->second;
    // The dots in the prefixes spare url and ackurl themselves. An existing ackurl is then
    // rewritten in place, but none is added where there was none.
    std::erase_if(values,
                  [](const auto& kv) { return kv.first.starts_with("urls.") || kv.first.starts_with("ackurls."); });
    if (auto ack = values.find("ackurl"); ack != values.end()) ack->second = sameHost(ack->second, url);
  }
  set(c, "output.splunk", "url", url);
  return "[output.splunk] url (removes urls.* and ackUrls.*, and moves ackUrl to its host)";
}

std::string applyFleetLabel(core::ini::Content& c, const managedValue& v, ManagedReport&) {
  // set would leave the dotted spelling beside the new key, so it is removed first.
  unset(c, "general", "fields.macos.cluster");
  set(c, "general", "fields.macos_cluster", std::get<std::string>(v));
  return "[general] fields.macos_cluster";
}

std::string applyLogLevel(core::ini::Content& c, const managedValue& v, ManagedReport&) {
  // "logLevel." names the empty component, which would replace the default
  // level that the managed key sets.
  unset(c, "general", "logLevel.");
  set(c, "general", "logLevel", std::get<std::string>(v));
  return "[general] logLevel";
}

std::string applyEventsIndex(core::ini::Content& c, const managedValue& v, ManagedReport&) {
  const std::string& index = std::get<std::string>(v);
  std::vector<std::string> changed;
  // Only the inner maps change and no section is added, so the iteration stays valid and an absent
  // input stays absent. Fixed names are compared whole, so input.macos_logs::pack1 keeps its own
  // index.
  for (auto& [name, values] : c) {
    bool events = name.starts_with("input.files::") ||
                  std::find(std::begin(kEventsSections), std::end(kEventsSections), name) != std::end(kEventsSections);
    if (!events) continue;
    // The alternative spelling of index would win over it.
    values.erase("elasticsearch.datastream");
    values["index"] = index;
    changed.push_back(name);
  }
  if (changed.empty()) return "index of no events section: the configuration has none";
  std::sort(changed.begin(), changed.end());
  return joinSections(changed, "index of [", "], [");
}

std::string applyLogPacks(core::ini::Content& c, const managedValue& v, ManagedReport& report) {
  std::set<std::string> wanted;
  // Lower-casing lets "System" match the section input.macos_logs::system, and the set counts
  // repeated names once.
  for (const auto& name : std::get<std::vector<std::string>>(v)) wanted.insert(lowerASCII(name));
  std::vector<std::string> packs;
  for (auto& [name, values] : c) {
    if (!name.starts_with(kLogPackFamily)) continue;
    std::string pack = name.substr(kLogPackFamily.size());
    // Every configured pack gets a value, so the list is exhaustive: a pack it does not name is
    // switched off, and an empty list switches off all of them.
    values["disabled"] = wanted.contains(pack) ? "false" : "true";
    // What remains in wanted after the loop are the names without a section. The erase has to come
    // before pack is moved from.
    wanted.erase(pack);
    packs.push_back(std::move(pack));
  }
  // The detailed list gets one line per name, the short list one line with the count: two
  // unmatched names give two lines here and a single one ending in "(2)" below.
  for (const auto& name : wanted)
    report.Skipped.push_back(
        fmt::format("LogPacks: {} is no [input.macos_logs::<pack>] of the configuration", core::text::Quote(name)));
  if (!wanted.empty())
    report.skipped.push_back(
        fmt::format("LogPacks: names that are no [input.macos_logs::<pack>] of the configuration ({})", wanted.size()));
  std::sort(packs.begin(), packs.end());
  return joinSections(packs, "disabled of [input.macos_logs::", "], [input.macos_logs::");
}

// The managed keys, matched exactly and case-sensitively.
const std::map<std::string, managedKey, std::less<>>& managedKeys() {
  // Built on the first call and kept for the life of the process, so the iterators and kind views
  // that applyManaged uses stay valid.
  static const std::map<std::string, managedKey, std::less<>> table{
      {"SplunkURL", {kString, applySplunkURL}},
      {"SplunkToken", stringKey("output.splunk", "token")},
      {"SplunkInsecure", boolKey("output.splunk", "insecure")},
      {"MetricsIndex", stringKey("output.splunk", "defaultMetricsIndex")},
      {"FleetLabel", {kString, applyFleetLabel}},
      {"LogCountsOnly", boolKey("input.macos_logs", "countsOnly")},
      {"HardwareClass", stringKey("general.macos", "hardwareClass")},
      {"LogLevel", {kString, applyLogLevel}},
      {"EventsIndex", {kString, applyEventsIndex}},
      {"ProcessStats", enableKey("input.macos_processes")},
      {"Connections", enableKey("input.macos_connections")},
      {"Apps", enableKey("input.macos_apps")},
      {"LogPacks", {kStrings, applyLogPacks}},
  };
  return table;
}

void applyManaged(core::ini::Content& content, const core::plist::Dict& dict, ManagedReport& report) {
  // The dictionary is ordered by key bytes already.
  for (const auto& [key, value] : dict) {
    auto row = managedKeys().find(key.str());
    if (row == managedKeys().end()) {
      // An unknown key is not a problem line; it shows up in Unknown alone.
      report.Unknown.push_back(key.str());
      continue;
    }
    std::optional<managedValue> converted = convert(row->second.kind, value);
    if (!converted) {
      std::string line = fmt::format("{}: not a {}", key.str(), row->second.kind);
      // Copied here and moved on the next line; the other way round this list would get a
      // moved-from string.
      report.Skipped.push_back(line);
      report.skipped.push_back(std::move(line));
      continue;
    }
    // A row may add skipped lines of its own and still count as applied, as LogPacks does for a
    // name without a section.
    std::string text = row->second.apply(content, *converted, report);
    report.Applied.push_back({key.str(), std::move(text)});
  }
}

}  // namespace

void set(core::ini::Content& content, std::string_view section, std::string_view key, std::string value) {
  content[lowerASCII(section)][lowerASCII(key)] = std::move(value);
}

void unset(core::ini::Content& content, std::string_view section, std::string_view key) {
  // A find instead of operator[] keeps a removal from creating an empty section.
  auto it = content.find(lowerASCII(section));
  if (it != content.end()) it->second.erase(lowerASCII(key));
}

namespace {

// scheme "://" authority, and the rest (path, query, fragment) as written.
struct urlHead {
  std::string_view origin;  // scheme://userinfo@host:port
  // Empty, or starting with "/", "?" or "#".
  std::string_view rest;
};

std::optional<urlHead> splitOrigin(std::string_view url) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken for
  // control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // The scheme has to start with a letter; digits, "+", "-" and "." are accepted from the second
  // character on.
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return std::nullopt;
  }
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The host starts after the last "@", so "u:p@old" gives "old", and the colon in the user
  // information is not mistaken for a port.
  std::string_view host =
      authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (host.empty() || host.front() == ':') return std::nullopt;  // no host
  return urlHead{url.substr(0, end), url.substr(end)};
}

}  // namespace

std::string sameHost(std::string_view ackURL, std::string_view url) {
  auto ack = splitOrigin(ackURL);
  auto to = splitOrigin(url);
  // Both sides have to split, otherwise a managed url such as "new:8088" would leave the
  // acknowledgement URL without a usable origin.
  if (!ack || !to) return std::string(ackURL);
  return std::string(to->origin) + std::string(ack->rest);
}

std::vector<std::string> ManagedReport::Problems() const {
  // Err is set only on paths that return before any row runs, so no skipped line is lost here.
  if (Err) return {Err->Message() + "; nothing of it applies"};
  std::vector<std::string> lines;
  lines.reserve(skipped.size());
  for (const auto& s : skipped) lines.push_back("skipped " + s);
  return lines;
}

std::vector<std::string> managedProblems(const ManagedReport* report) {
  if (report == nullptr) return {};
  return report->Problems();
}

ManagedReport applyManagedPreferences(core::ini::Content& content, const std::string& path) {
  ManagedReport report;
  report.Path = path;
  auto bytes = core::ReadFile(path);
  if (!bytes) {
    if (core::IsNotExist(bytes.error())) return report;  // no profile installed
    report.Present = true;
    report.Err = bytes.error();
    return report;
  }
  report.Present = true;
  auto root = core::plist::Parse(*bytes);
  if (!root) {
    report.Err = root.error();
    return report;
  }
  const core::plist::Dict* dict = root->AsDict();
  if (dict == nullptr) {
    report.Err = core::Error("the file is not a dictionary");
    return report;
  }
  // The first point at which content can change; every failure has returned by now.
  applyManaged(content, *dict, report);
  return report;
}

}  // namespace quorvand::configuration

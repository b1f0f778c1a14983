// Field names and their two spellings.
//
// The agent's own event fields are named by family and part
// (kubernetes_pod_name, docker_container_id). The process joins those parts
// with one separator, "_" (the default) or ".", settled by the first
// configuration load; the functions here translate a built-in name between
// its underscore spelling and its dotted spelling, so that a name written one
// way is found under the other, outputs can send both, and operator-chosen
// user fields follow the chosen separator.
//
// The process-wide values (separator, fields prefix, environment) are set by
// the configuration loader before any pipeline runs and only read afterwards;
// reads are lock-free and every function here is safe to call from any
// thread. Names that are not built-in are never respelled.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvand::pipeline {

// The families whose names are the agent's own, in this order.
inline constexpr std::string_view kBuiltinPrefixes[] = {"kubernetes", "openshift", "docker",
                                                        "linux",      "quorvand",  "syslog"};
// Environment names that add a family of their own.
inline constexpr std::string_view kEnvironmentFamilies[] = {"macos"};

// ---- process-wide state -------------------------------------------------

// The field separator: "_" (default) or ".". The view stays valid for the
// life of the process.
std::string_view FieldsSeparator();
// Sets the separator. Only "_" and "." are taken; any other text leaves the
// separator unchanged and returns false.
bool SetFieldsSeparator(std::string_view separator);

// Records the configured environment name; when it is one of
// kEnvironmentFamilies it also becomes the environment family (so names of
// that family count as built-in), otherwise the family is the platform's
// own: "macos" on macOS, none elsewhere.
void SetConfiguredEnvironment(std::string_view name);
// The configured environment name ("" until set). Valid for the process life.
std::string_view ConfiguredEnvironment();
// "" or the environment family.
std::string_view EnvironmentFamily();

// Records the fields prefix the configuration settled; when its head (the
// text before its first "_" or ".") is not empty and names no built-in
// family, the prefix is also the custom prefix. Logs nothing.
void SetFieldsPrefix(std::string_view prefix);
// The configured fields prefix ("" until set).
std::string_view ConfiguredFieldsPrefix();
// The prefix when it is a custom one, else "".
std::string_view CustomFieldsPrefix();

// ---- spellings ------------------------------------------------------------

// True when `name` names one of the agent's own field families.
bool BuiltinField(std::string_view name);
// kubernetes_pod_name -> kubernetes.pod.name; metric_label_x_y ->
// metric.label.x_y (the label's own name keeps its underscores). Names that
// are not built-in come back unchanged.
std::string DottedSpelling(std::string_view name);
// The mirror of DottedSpelling.
std::string UnderscoreSpelling(std::string_view name);
// The spelling under the process separator.
std::string CanonicalFieldName(std::string_view name);
// The dotted spelling when it differs from `name`, else the underscore one
// (which is `name` itself for names that are not built-in).
std::string OtherSpelling(std::string_view name);

// Non-allocating forms for hot paths: write the spelling into `out`
// (replacing its content) and return whether it differs from `name`. When it
// does not, `out` is left untouched.
bool DottedSpellingInto(std::string_view name, std::string& out);
bool UnderscoreSpellingInto(std::string_view name, std::string& out);

// ---- user fields ------------------------------------------------------------

namespace detail {
// Puts every process-wide naming value back to its start (tests only).
void ResetFieldNamesForTest();
// Logs the respelling warning for user field `name` moved to `canonical`
// (`collided`: both spellings were present), once per process per case.
void WarnRespelledUserField(std::string_view name, std::string_view canonical, bool collided);
}  // namespace detail

// Moves every user field whose name is a built-in one spelled against the
// process separator to its canonical spelling, in place. When both
// spellings are present the canonical one's value is kept. Each case is
// warned about once per process. Works on std::map and std::unordered_map
// from text to text.
template <typename Map>
void RespellUserFields(Map& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& entry : fields) names.push_back(entry.first);
  for (const std::string& name : names) {
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    std::string canonical = CanonicalFieldName(name);
    if (canonical == name) continue;
    if (fields.find(canonical) != fields.end()) {
      fields.erase(it);
      detail::WarnRespelledUserField(name, canonical, true);
      continue;
    }
    auto value = std::move(it->second);
    fields.erase(it);
    fields.emplace(canonical, std::move(value));
    detail::WarnRespelledUserField(name, canonical, false);
  }
}

}  // namespace quorvand::pipeline

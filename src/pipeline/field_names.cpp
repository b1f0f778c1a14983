/*
 * Holds the process-wide naming values and turns field names between their underscore and dotted
 * spellings. A setter copies the current snapshot under a mutex, changes the copy, appends it to a
 * deque and publishes its address; readers just load that address. All the spelling functions end
 * in respell, which asks BuiltinField first and so depends on the environment family in force at
 * that moment. Each read loads the snapshot anew, so two reads in a row can see different values
 * if a setter runs between them.
 */
#include "pipeline/field_names.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "core/log/logger.h"
#include "core/text/text.h"

namespace quorvand::pipeline {
namespace {

// One immutable snapshot of the process-wide naming state. A setter builds a
// new snapshot and publishes it; snapshots are kept for the life of the
// process so that readers never take a lock and views stay valid.
struct NamingState {
  char separator = '_';
  std::string environmentFamily;
  std::string configuredEnvironment;
  std::string configuredFieldsPrefix;
  std::string customFieldsPrefix;
};

struct NamingStore {
  std::mutex mu;
  // A deque because push_back leaves existing elements where they are; a vector would move them
  // and break the published pointer and views.
  std::deque<NamingState> states;
  std::atomic<const NamingState*> current{nullptr};

  NamingStore() { reset(); }
  // Appends a fresh snapshot instead of clearing the deque, so views taken earlier still point at
  // live strings. It takes no lock: the constructor runs inside the one-time initialization of a
  // static, and ResetFieldNamesForTest already holds mu.
  void reset() {
    NamingState initial;
    initial.environmentFamily = platformFamily();
    states.push_back(std::move(initial));
    // The release store pairs with the acquire load in state(), so a reader that sees the new
    // address also sees the finished strings behind it.
    current.store(&states.back(), std::memory_order_release);
  }
  static std::string platformFamily() {
#ifdef __APPLE__
    return "macos";
#else
    return "";
#endif
  }
};

NamingStore& store() {
  static NamingStore* s = new NamingStore();  // never destroyed: read until exit
  return *s;
}

const NamingState& state() { return *store().current.load(std::memory_order_acquire); }

// Runs change with mu held, so change must not call a setter: the mutex is not recursive and would
// deadlock.
template <typename Change>
void update(Change change) {
  NamingStore& s = store();
  std::lock_guard lock(s.mu);
  // Relaxed is enough here because mu already orders this load after the previous setter's store.
  NamingState next = *s.current.load(std::memory_order_relaxed);
  change(next);
  s.states.push_back(std::move(next));
  s.current.store(&s.states.back(), std::memory_order_release);
}

// Takes the snapshot as a parameter so that SetFieldsPrefix can test against the copy it is
// building.
bool isBuiltinHead(std::string_view head, const NamingState& st) {
  for (std::string_view p : kBuiltinPrefixes)
    if (head == p) return true;
  return !st.environmentFamily.empty() && head == st.environmentFamily;
}

constexpr std::string_view kMetricLabelUnderscore = "metric_label_";
constexpr std::string_view kMetricLabelDotted = "metric.label.";

// Writes `name` with every `from` turned into `to`, or the metric-label form,
// into out; returns whether the result differs from name.
bool respell(std::string_view name, std::string& out, char from, char to, std::string_view labelFrom,
             std::string_view labelTo) {
  // This and the other false returns come before out is written. The name must not view out's own
  // storage, since out is overwritten before the rest of name is read.
  if (!BuiltinField(name)) return false;
  if (name.starts_with(labelFrom)) {
    out.assign(labelTo);
    out.append(name.substr(labelFrom.size()));
    return true;
  }
  // The label is already in the target form. Without this return, metric.label.pod_name would have
  // its label's own underscore replaced and become metric.label.pod.name.
  if (name.starts_with(labelTo)) return false;
  if (name.find(from) == std::string_view::npos) return false;
  out.assign(name);
  std::replace(out.begin(), out.end(), from, to);
  return true;
}

struct RespelledSet {
  std::mutex mu;
  std::unordered_set<std::string> seen;
  // True for the first caller with this key.
  bool firstTime(std::string key) {
    // Lookup and insertion share one lock, so two threads with the same key cannot both be told
    // they are first.
    std::lock_guard lock(mu);
    return seen.insert(std::move(key)).second;
  }
};

RespelledSet& respelledUserFields() {
  static RespelledSet* s = new RespelledSet();
  return *s;
}

}  // namespace

std::string_view FieldsSeparator() { return state().separator == '.' ? "." : "_"; }

bool SetFieldsSeparator(std::string_view separator) {
  // Checked before update, so a refused value publishes no snapshot and separator[0] below exists.
  if (separator != "_" && separator != ".") return false;
  update([&](NamingState& st) { st.separator = separator[0]; });
  return true;
}

void SetConfiguredEnvironment(std::string_view name) {
  update([&](NamingState& st) {
    st.configuredEnvironment.assign(name);
    // Starts again from the platform's family, so a family added by an earlier environment name
    // does not linger.
    st.environmentFamily = NamingStore::platformFamily();
    for (std::string_view family : kEnvironmentFamilies)
      if (name == family) st.environmentFamily.assign(name);
  });
}

std::string_view ConfiguredEnvironment() { return state().configuredEnvironment; }
std::string_view EnvironmentFamily() { return state().environmentFamily; }

void SetFieldsPrefix(std::string_view prefix) {
  update([&](NamingState& st) {
    st.configuredFieldsPrefix.assign(prefix);
    // With no separator find_first_of gives npos and the head is the whole prefix; "acme_" gives
    // "acme" and "_odd" gives an empty head. The family is the one set at this moment, so the
    // environment has to be set first.
    std::string_view head = prefix.substr(0, prefix.find_first_of("_."));
    if (head.empty() || isBuiltinHead(head, st)) return;
    st.customFieldsPrefix.assign(prefix);
  });
}

std::string_view ConfiguredFieldsPrefix() { return state().configuredFieldsPrefix; }
std::string_view CustomFieldsPrefix() { return state().customFieldsPrefix; }

bool BuiltinField(std::string_view name) {
  // A plain loop: find_first_of calls memchr once per character here.
  size_t i = 0;
  while (i < name.size() && name[i] != '_' && name[i] != '.') ++i;
  // A head needs a separator after it and text before it: "kubernetes", "_time" and "" all stop
  // here.
  if (i == name.size() || i == 0) return false;
  std::string_view head = name.substr(0, i);
  std::string_view rest = name.substr(i + 1);
  // Only part of these two families is built-in, and the second part must end in a separator too:
  // node_status_ready passes, node_name and node_status do not.
  if (head == "node") return rest.starts_with("status_") || rest.starts_with("status.");
  if (head == "metric") return rest.starts_with("label_") || rest.starts_with("label.");
  return isBuiltinHead(head, state());
}

bool DottedSpellingInto(std::string_view name, std::string& out) {
  return respell(name, out, '_', '.', kMetricLabelUnderscore, kMetricLabelDotted);
}

bool UnderscoreSpellingInto(std::string_view name, std::string& out) {
  return respell(name, out, '.', '_', kMetricLabelDotted, kMetricLabelUnderscore);
}

std::string DottedSpelling(std::string_view name) {
  std::string out;
  if (!DottedSpellingInto(name, out)) out.assign(name);
  return out;
}

std::string UnderscoreSpelling(std::string_view name) {
  std::string out;
  if (!UnderscoreSpellingInto(name, out)) out.assign(name);
  return out;
}

std::string CanonicalFieldName(std::string_view name) {
  return state().separator == '.' ? DottedSpelling(name) : UnderscoreSpelling(name);
}

std::string OtherSpelling(std::string_view name) {
  std::string out;
  // For "syslog.facility" there is no underscore to replace, so this fails and the next line gives
  // "syslog_facility".
  if (DottedSpellingInto(name, out)) return out;
  return UnderscoreSpelling(name);
}

namespace detail {

void ResetFieldNamesForTest() {
  NamingStore& s = store();
  std::lock_guard lock(s.mu);
  s.reset();
  RespelledSet& r = respelledUserFields();
  std::lock_guard rlock(r.mu);
  r.seen.clear();
}

void WarnRespelledUserField(std::string_view name, std::string_view canonical, bool collided) {
  static auto& logger = core::log::ForPackage();
  // The "both:" mark keeps the two cases apart, so one name can be warned about once as moved and
  // once as collided.
  std::string key = collided ? "both:" + std::string(name) : std::string(name);
  if (!respelledUserFields().firstTime(std::move(key))) return;
  std::string sep = core::text::Quote(FieldsSeparator());
  if (collided) {
    logger.Warn().Printf("userfields.{} and userfields.{} are one field under fieldsSeparator = {}; {} is kept",
                         name, canonical, sep, canonical);
  } else {
    logger.Warn().Printf("userfields.{} is sent as {} under fieldsSeparator = {}; write userfields.{}", name,
                         canonical, sep, canonical);
  }
}

}  // namespace detail
}  // namespace quorvand::pipeline

/*
 * Converts log selectors, packs and forwarded entries to and from JSON. Writing builds an ordered
 * object, so the order of the assignments is the order of the keys on the wire. Reading goes
 * through templates shared by the ordered and the plain JSON type: each resets its target, then
 * fills in the members that are present. The selector lists inside a pack go through the selector
 * conversions, which nlohmann finds by overload.
 */
#include "pipeline/input/macos/unified_log_json.h"

namespace quorvand::pipeline::input::macos {
namespace {

// A member read only when present and not null.
template <typename J, typename T>
void readMember(const J& j, const char* key, T& out) {
  // get_to throws on a value of the wrong type, and the members read before it stay set in the
  // target.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

template <typename J>
void selectorFrom(const J& j, LogSelector& s) {
  // Without the reset, a key missing from j would leave the target's old value in place.
  s = LogSelector{};
  readMember(j, "name", s.Name);
  readMember(j, "level", s.Level);
}

template <typename J>
void packFrom(const J& j, LogPack& p) {
  // This also drops any compiled patterns the target held, so a pack that was read has to go
  // through compilePacks again.
  p = LogPack{};
  readMember(j, "name", p.Name);
  readMember(j, "subsystems", p.Subsystems);
  readMember(j, "processes", p.Processes);
  readMember(j, "whitelist", p.Whitelist);
  readMember(j, "blacklist", p.Blacklist);
}

template <typename J>
void entryFrom(const J& j, logOut& e) {
  e = logOut{};
  readMember(j, "t", e.Time);
  readMember(j, "sample", e.Sample);
  readMember(j, "pack", e.Pack);
  readMember(j, "level", e.Level);
  readMember(j, "process", e.Process);
  readMember(j, "subsystem", e.Subsystem);
  readMember(j, "category", e.Category);
  readMember(j, "message", e.Message);
  readMember(j, "repeats", e.Repeats);
  readMember(j, "template", e.Template);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LogSelector& s) {
  j = nlohmann::ordered_json::object();
  j["name"] = s.Name;
  j["level"] = s.Level;
}
void from_json(const nlohmann::ordered_json& j, LogSelector& s) { selectorFrom(j, s); }
void from_json(const nlohmann::json& j, LogSelector& s) { selectorFrom(j, s); }

void to_json(nlohmann::ordered_json& j, const LogPack& p) {
  j = nlohmann::ordered_json::object();
  j["name"] = p.Name;
  // An absent list reads back as empty, so leaving it out loses nothing.
  if (!p.Subsystems.empty()) j["subsystems"] = p.Subsystems;
  if (!p.Processes.empty()) j["processes"] = p.Processes;
  if (!p.Whitelist.empty()) j["whitelist"] = p.Whitelist;
  if (!p.Blacklist.empty()) j["blacklist"] = p.Blacklist;
}
void from_json(const nlohmann::ordered_json& j, LogPack& p) { packFrom(j, p); }
void from_json(const nlohmann::json& j, LogPack& p) { packFrom(j, p); }

void to_json(nlohmann::ordered_json& j, const logOut& e) {
  j = nlohmann::ordered_json::object();
  // Time, pack, level and message are written even when zero or empty; the other members only when
  // they carry something.
  j["t"] = e.Time;
  if (e.Sample) j["sample"] = true;
  j["pack"] = e.Pack;
  j["level"] = e.Level;
  if (!e.Process.empty()) j["process"] = e.Process;
  if (!e.Subsystem.empty()) j["subsystem"] = e.Subsystem;
  if (!e.Category.empty()) j["category"] = e.Category;
  j["message"] = e.Message;
  if (e.Repeats != 0) j["repeats"] = e.Repeats;
  if (!e.Template.empty()) j["template"] = e.Template;
}
void from_json(const nlohmann::ordered_json& j, logOut& e) { entryFrom(j, e); }
void from_json(const nlohmann::json& j, logOut& e) { entryFrom(j, e); }

}  // namespace quorvand::pipeline::input::macos

// The console users and sessions reading of the status input.
#include <algorithm>
#include <chrono>
#include <set>

#include "core/jsonx/writer.h"
#include "pipeline/input/macos/status_readings.h"

// File-local helpers get a name of their own when files are compiled
// together as one unit.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace { inline namespace QUORVAND_UNITY_ID {

// Turns readings of the logged-in users into metrics and change events. userRecords groups the
// sessions of one reading by user and kind, while usersChanges compares two readings by session
// key and yields console changes, session starts and session ends. userChangeDocument then makes
// each change a function that writes its JSON. The kind is not stored in a session but worked out
// by sessionKind from the console user passed in, so the same session can change kind between
// readings.
int64_t sessionUnixSeconds(core::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Whole seconds from since to now; nothing when since is unknown or later
// than now.
std::optional<int64_t> wholeSecondsSince(core::WallTime since, core::WallTime now) {
  if (since == core::WallTime{} || since > now) return std::nullopt;
  // A session started this very second gives 0, which is distinct from nothing; fractions are cut,
  // so 59.9 seconds give 59.
  return std::chrono::duration_cast<std::chrono::seconds>(wallSince(since, now)).count();
}

// The sessions of one user and kind. A start left at the epoch means unknown, and userRecords then
// leaves out the login time.
struct sessionGroup {
  int64_t sessions = 0;
  core::WallTime start{};
};

}}  // namespace

// The NUL separators keep neighbouring fields apart: user "ab" on line "c" and user "a" on line
// "bc" get different keys. The start time tells a reused pid from the earlier session, but only to
// the whole second.
std::string userSession::key() const {
  std::string k;
  k.reserve(user.size() + line.size() + 24);
  k.append(user).push_back('\0');
  k.append(line).push_back('\0');
  k.append(std::to_string(pid)).push_back('\0');
  k.append(std::to_string(sessionUnixSeconds(since)));
  return k;
}

std::string_view sessionKind(const userSession& s, std::string_view console) {
  // Tested first, so a session with a remote host is "remote" whatever its line. On the "console"
  // line, a user other than the current console user is "background".
  if (!s.remote.empty()) return "remote";
  if (s.line == "console") return s.user == console ? "console" : "background";
  return "terminal";
}

std::vector<record> userRecords(core::WallTime now, const usersReading& r) {
  std::map<std::pair<std::string, std::string>, sessionGroup> groups;
  for (const auto& s : r.sessions) {
    auto [it, fresh] = groups.try_emplace({s.user, std::string(sessionKind(s, r.console))});
    sessionGroup& g = it->second;
    g.sessions++;
    if (fresh) {
      g.start = s.since;
    } else if (s.since != core::WallTime{} && s.since < g.start) {
      g.start = s.since;
    }
  }
  if (!r.console.empty()) {
    // The console user is logged in even when the platform lists no
    // session of theirs.
    auto [it, fresh] = groups.try_emplace({r.console, "console"});
    // Only a group made just now is given a count, so a console session already listed is not
    // counted twice. Its start stays unknown.
    if (fresh) it->second.sessions = 1;
  }
  std::vector<record> out;
  if (groups.empty()) {
    // With no session and no console user, one record without a name or kind still carries the
    // count 0.
    record none{"user", {}, {}};
    none.add("macos.user.sessions", 0);
    out.push_back(std::move(none));
    return out;
  }
  for (const auto& [k, g] : groups) {
    record u{"user", {{"macos.user.name", k.first}, {"macos.user.kind", k.second}}, {}};
    u.add("macos.user.sessions", static_cast<double>(g.sessions));
    if (auto s = wholeSecondsSince(g.start, now)) u.add("macos.user.logged_in_sec", static_cast<double>(*s));
    out.push_back(std::move(u));
  }
  return out;
}

userSessionEvent sessionEvent(std::string_view state, std::string_view console, core::WallTime now,
                              const userSession& s) {
  userSessionEvent e;
  e.state = state;
  e.user = s.user;
  e.kind = sessionKind(s, console);
  e.line = s.line;
  e.remoteHost = s.remote;
  if (state == "end") {
    if (auto d = wholeSecondsSince(s.since, now)) e.durationSec = *d;
  }
  return e;
}

// The order is fixed: the console change, then starts in reading order, then ends sorted by key.
// The key holds no kind, so a session that merely goes from "console" to "background" gives no
// session event.
std::vector<userChange> usersChanges(core::WallTime now, const usersReading& prev, const usersReading& cur) {
  std::vector<userChange> out;
  if (cur.console != prev.console) out.push_back(consoleUserEvent{cur.console, prev.console});
  std::set<std::string> before, after;
  for (const auto& s : prev.sessions) before.insert(s.key());
  for (const auto& s : cur.sessions) after.insert(s.key());
  for (const auto& s : cur.sessions) {
    if (!before.contains(s.key())) out.push_back(sessionEvent("start", cur.console, now, s));
  }
  // The pointers refer into prev, which outlives this list.
  std::vector<std::pair<std::string, const userSession*>> ended;
  for (const auto& s : prev.sessions) {
    std::string k = s.key();
    if (!after.contains(k)) ended.emplace_back(std::move(k), &s);
  }
  std::stable_sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Ends are classed by the previous console user, as the session was when last seen; if that user
  // logs out, the end still says "console".
  for (const auto& [k, s] : ended) out.push_back(sessionEvent("end", prev.console, now, *s));
  return out;
}

hostDocument userChangeDocument(const userChange& c) {
  if (const auto* cu = std::get_if<consoleUserEvent>(&c)) {
    // The event is copied into the function, so the document can be written after the change
    // itself is gone.
    return [e = *cu](core::jsonx::Writer& w) {
      w.BeginObject().Key("event").String("console_user").Key("user").String(e.user).Key("previous").String(e.previous);
      w.EndObject();
    };
  }
  return [e = std::get<userSessionEvent>(c)](core::jsonx::Writer& w) {
    w.BeginObject().Key("event").String("user_session").Key("state").String(e.state);
    w.Key("user").String(e.user).Key("kind").String(e.kind).Key("line").String(e.line);
    if (!e.remoteHost.empty()) w.Key("remote_host").String(e.remoteHost);
    // 0 stands for no duration, so a session that ended within its first second also goes without
    // the field.
    if (e.durationSec != 0) w.Key("duration_sec").Int(e.durationSec);
    w.EndObject();
  };
}

}  // namespace quorvand::pipeline::input::macos

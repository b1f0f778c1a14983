// Log packs: compiling their message patterns, the predicate and level
// flags of the `log` command, and which pack takes an entry.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/jsonx/lookup.h"
#include "pipeline/input/macos/unified_log.h"

// Files of this package are compiled together; see tests/support/paths.h.
#ifndef QUORVAND_UNITY_ID
#define QUORVAND_UNITY_ID
#endif

namespace quorvand::pipeline::input::macos {
namespace {
inline namespace QUORVAND_UNITY_ID {

constexpr std::string_view kErrorsOnly = "(messageType == error OR messageType == fault)";

// Whether a selector at rank admits an entry of message type t.
bool levelAdmits(std::string_view t, int rank) {
  // Errors and faults pass at any rank, even the -1 of "error". Types not named here, such as
  // Default, need rank 0, so an "info" selector takes Default and Info but not Debug.
  if (t == "Error" || t == "Fault") return true;
  if (t == "Info") return rank >= 1;
  if (t == "Debug") return rank >= 2;
  return rank >= 0;
}

// Matches the subsystem itself or one below it at a dot: "com.example" takes "com.example.app" but
// not "com.examples". logPredicate states the same rule to the `log` command, so the two must
// change together.
bool subsystemMatches(std::string_view name, std::string_view subsystem) {
  if (subsystem.size() < name.size() || subsystem.compare(0, name.size(), name) != 0) return false;
  return subsystem.size() == name.size() || subsystem[name.size()] == '.';
}

// File names equal under Unicode simple case folding; the common ASCII
// case is settled without decoding runes.
bool sameNameFolded(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        auto lx = static_cast<unsigned char>(x), ly = static_cast<unsigned char>(y);
        if (lx >= 'A' && lx <= 'Z') lx = static_cast<unsigned char>(lx + 32);
        if (ly >= 'A' && ly <= 'Z') ly = static_cast<unsigned char>(ly + 32);
        return lx == ly;
      }))
    return true;
  // A failed ASCII comparison settles nothing, not even when the lengths differ: "k" is one byte
  // and the Kelvin sign, which folds to it, is three.
  return core::jsonx::EqualFold(a, b);
}

}  // namespace QUORVAND_UNITY_ID
}  // namespace

// An empty or unknown level ranks 0, like the default one. The order matters: levelAdmits,
// showLevelFlags and infoSelected compare ranks by size.
int levelRank(std::string_view level) {
  if (level == "error") return -1;
  if (level == "info") return 1;
  if (level == "debug") return 2;
  return 0;
}

// The blacklist has the last word: a message that matches both lists is refused. No whitelist
// means that every message passes the first test. Only the compiled lists are read, so
// compilePacks has to run first.
bool LogPack::admits(std::string_view message) const {
  if (!whitelist.empty()) {
    bool any = false;
    for (const auto& re : whitelist) {
      if (re.Match(message)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  for (const auto& re : blacklist) {
    if (re.Match(message)) return false;
  }
  return true;
}

core::Result<std::vector<core::regexpx::Regexp>> compileEach(const std::vector<std::string>& patterns) {
  std::vector<core::regexpx::Regexp> out;
  for (const auto& p : patterns) {
    // An empty pattern would match every message, and in a blacklist it would refuse them all. A
    // whitelist of nothing but empty patterns therefore compiles to an empty list, which admits
    // treats as no whitelist.
    if (p.empty()) continue;
    auto re = core::regexpx::Compile(p);
    if (!re) return core::Fail(re.error());
    out.push_back(std::move(*re));
  }
  return out;
}

// Stops at the first bad pattern. Packs before it, and possibly the failing pack's whitelist, have
// been replaced by then, so after an error the vector is only partly compiled.
core::Result<void> compilePacks(std::vector<LogPack>& packs) {
  for (auto& p : packs) {
    auto w = compileEach(p.Whitelist);
    if (!w) {
      return core::Fail(core::Error::Wrap(
          fmt::format("[input.macos_logs::{}] whitelist: {}", p.Name, w.error().Message()), w.error()));
    }
    p.whitelist = std::move(*w);
    auto b = compileEach(p.Blacklist);
    if (!b) {
      return core::Fail(core::Error::Wrap(
          fmt::format("[input.macos_logs::{}] blacklist: {}", p.Name, b.error().Message()), b.error()));
    }
    p.blacklist = std::move(*b);
  }
  return core::Ok();
}

// Quotes s as a string literal of the predicate language, so that a quote or backslash in a
// configured name cannot end the literal early: a"b\c becomes "a\"b\\c".
std::string predicateString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string logPredicate(const std::vector<LogPack>& packs) {
  // Distinct clauses in first-seen order, each restricted to errors only
  // while every selector behind it is an "error" one.
  std::vector<std::pair<std::string, bool>> clauses;
  auto addClause = [&](std::string clause, bool errorsOnly) {
    for (auto& [c, flag] : clauses) {
      if (c == clause) {
        // A clause wanted by both an "error" and an "info" selector loses its restriction, since
        // the second one needs more than errors. The predicate may let too much through; selects
        // applies each selector's own level afterwards.
        flag = flag && errorsOnly;
        return;
      }
    }
    clauses.emplace_back(std::move(clause), errorsOnly);
  };
  for (const auto& p : packs) {
    for (const auto& s : p.Subsystems) {
      addClause("(subsystem == " + predicateString(s.Name) + " OR subsystem BEGINSWITH " +
                    predicateString(s.Name + ".") + ")",
                s.Level == "error");
    }
    for (const auto& s : p.Processes) {
      // Even an absolute path is asked for by its file name only; matchPack and selects compare
      // the full path on the entries that come back.
      addClause("process == " + predicateString(executable(s.Name)), s.Level == "error");
    }
  }
  std::string out;
  for (const auto& [c, errorsOnly] : clauses) {
    if (!out.empty()) out += " OR ";
    if (errorsOnly) {
      // The outer parentheses keep the AND from reaching into the neighbouring OR clauses.
      out += "(" + c + " AND " + std::string(kErrorsOnly) + ")";
    } else {
      out += c;
    }
  }
  return out;
}

// The last path element without trailing slashes: "/usr/libexec/foo/" gives "foo", "///" gives
// "/", and a bare name comes back whole. The result is a view into path, so the caller's string
// must outlive it.
std::string_view executable(std::string_view path) {
  if (path.empty()) return path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// One selector that fits both name and level is enough. A selector that fits by name but not by
// level does not refuse the entry; a later one may still take it.
bool selects(const LogPack& pack, std::string_view process, const logEntry& e) {
  for (const auto& s : pack.Subsystems) {
    if (subsystemMatches(s.Name, e.Subsystem) && levelAdmits(e.MessageType, levelRank(s.Level))) return true;
  }
  for (const auto& s : pack.Processes) {
    // An absolute selector is compared with the full image path, any other with the process name,
    // both byte for byte.
    const bool match = !s.Name.empty() && s.Name.front() == '/' ? e.ProcessImagePath == s.Name : process == s.Name;
    if (match && levelAdmits(e.MessageType, levelRank(s.Level))) return true;
  }
  return false;
}

// The first pack in configuration order wins. An empty result means no pack takes the entry;
// otherwise the view points into packs.
std::string_view matchPack(const std::vector<LogPack>& packs, const logEntry& e) {
  const std::string_view process = e.process();
  // A process named like a selected absolute path but running from another
  // place is never collected, whichever pack would otherwise take it.
  bool named = false, here = false;
  for (const auto& p : packs) {
    for (const auto& s : p.Processes) {
      if (s.Name.empty() || s.Name.front() != '/') continue;
      // With "/usr/sbin/foo" selected, an entry from "/tmp/Foo" sets named but not here and is
      // refused, even if a pack selects its subsystem. One selector with the exact path is enough
      // to clear it.
      if (!sameNameFolded(executable(s.Name), process)) continue;
      named = true;
      if (s.Name == e.ProcessImagePath) here = true;
    }
  }
  if (named && !here) return {};
  for (const auto& p : packs) {
    if (selects(p, process, e) && p.admits(e.EventMessage)) return p.Name;
  }
  return {};
}

std::vector<std::string> showLevelFlags(const std::vector<LogPack>& packs) {
  // Starting at 0 keeps "error" selectors, rank -1, from mattering here. The flags hold for the
  // whole command, so one "debug" selector widens it for all packs.
  int top = 0;
  for (const auto& p : packs) {
    for (const auto& s : p.Subsystems) top = std::max(top, levelRank(s.Level));
    for (const auto& s : p.Processes) top = std::max(top, levelRank(s.Level));
  }
  if (top >= 2) return {"--info", "--debug"};
  if (top == 1) return {"--info"};
  return {};
}

// Keeps the "info" and "debug" selectors and drops packs left with none. The patterns are not
// copied, so the result suits predicates and flags, not the choice of messages by admits.
std::vector<LogPack> infoSelected(const std::vector<LogPack>& packs) {
  std::vector<LogPack> out;
  for (const auto& p : packs) {
    LogPack q;
    q.Name = p.Name;
    for (const auto& s : p.Subsystems) {
      if (levelRank(s.Level) > 0) q.Subsystems.push_back(s);
    }
    for (const auto& s : p.Processes) {
      if (levelRank(s.Level) > 0) q.Processes.push_back(s);
    }
    if (!q.Subsystems.empty() || !q.Processes.empty()) out.push_back(std::move(q));
  }
  return out;
}

bool readsLaunchd(const std::vector<LogPack>& packs) {
  for (const auto& p : packs) {
    for (const auto& s : p.Processes) {
      // Through executable, both "launchd" and "/sbin/launchd" count.
      if (executable(s.Name) == "launchd") return true;
    }
  }
  return false;
}

}  // namespace quorvand::pipeline::input::macos

/*
 * Checks the script input sections once their keys have been read and turns them into values ready
 * to use. finalizeScripts visits the sections and stops at the first error, while finalize
 * validates one section, fills in defaults and rewrites its members in place. Paths go through
 * checkPath and cleanAbsolute, which accept a path only if cleanPath would leave it unchanged. The
 * arg. and env. maps go through numbered, which sorts them by number, and end up in ArgList and
 * EnvList. Code that reads those lists or relies on the defaults must run after finalize.
 */
#include "configuration/scripts.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "configuration/configuration.h"
#include "configuration/util.h"

namespace quorvand::configuration {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMinScriptInterval = 1s;
constexpr Duration kDefaultScriptTimeout = 60s;
constexpr uint64_t kDefaultMaxOutputSize = 1048576;
constexpr uint64_t kMaxMaxOutputSize = 67108864;  // 64 MiB

const RE2& scriptEnvName() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}

// An absolute, clean path or the error naming what is wrong, wrapped as
// "<label> <key> = <value>: <problem>".
core::Result<void> checkPath(std::string_view label, std::string_view key, std::string_view value) {
  auto r = cleanAbsolute(value);
  if (r) return r;
  return core::Fail(
      core::Error::Wrap(fmt::format("{} {} = {}: {}", label, key, value, r.error().Message()), r.error()));
}

}  // namespace

// Works on the text alone and never touches the file system, so symbolic links are not resolved.
// /a/./b//../c/ becomes /a/c, a/../../b becomes ../b, and a path that cancels out, such as a/..,
// becomes a single dot.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which cannot be cancelled
  size_t i = 0;
  // The bound is inclusive because i may equal the length after a trailing slash. The last element
  // sets i to one past the length, which ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only elements after the leading .. ones can be cancelled. In a rooted path dotdots stays 0
      // and a surplus .. is dropped, so /../a gives /a.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Refuses an unclean path instead of correcting it: /usr/bin/ fails, and the message offers
// /usr/bin.
core::Result<void> cleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return core::Fail("must be an absolute path");
  std::string clean = cleanPath(path);
  if (clean != path)
    return core::Fail(fmt::format("must be written without . or .. or repeated or trailing /, as {}", clean));
  return core::Ok();
}

// The numbers set the order and may have gaps. Keys 1, 10 and 2, as the map sorts them, come out
// as 1, 2, 10.
core::Result<std::vector<numberedValue>> numbered(std::string_view label,
                                                  const std::map<std::string, std::string>& family,
                                                  std::string_view prefix) {
  std::vector<numberedValue> entries;
  entries.reserve(family.size());
  for (const auto& [key, value] : family) {
    uint32_t n = 0;
    bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Overflow is reported through ec, so 4294967296, one more than 32 bits can hold, is refused
    // like a key that is no number.
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n, 10);
    if (!digits || ec != std::errc() || end != key.data() + key.size())
      return core::Fail(fmt::format("{} {}.{}: the key after {}. must be a number", label, prefix, key, prefix));
    entries.push_back({n, key, value});
  }
  // Sorting puts equal numbers next to each other for the check below. Keys 1 and 01 both give 1
  // and are refused; the tie on the key text only fixes their order in the message.
  std::sort(entries.begin(), entries.end(),
            [](const numberedValue& a, const numberedValue& b) { return a.n != b.n ? a.n < b.n : a.key < b.key; });
  for (size_t k = 1; k < entries.size(); ++k) {
    if (entries[k].n == entries[k - 1].n)
      return core::Fail(fmt::format("{} {}.{} and {}.{} are the same number", label, prefix, entries[k - 1].key, prefix,
                                    entries[k].key));
  }
  // Empty values are dropped after the duplicate check, so arg.1 and arg.01 clash even if one is
  // empty. An empty arg.N adds no argument.
  std::erase_if(entries, [](const numberedValue& e) { return e.value.empty(); });
  return entries;
}

core::Result<void> InputScriptConfig::finalize(std::string_view name, bool printNotices) {
  // A disabled section is left untouched: its mistakes go unreported, and its defaults and lists
  // are not filled in.
  if (Disabled) return core::Ok();
  if (name.empty()) return core::Fail("[input.script::] needs a name, as in [input.script::uptime]");
  const std::string L = fmt::format("[input.script::{}]", name);

  if (Command.empty()) return core::Fail(fmt::format("{} needs a command, the executable's absolute path", L));
  if (auto r = checkPath(L, "command", Command); !r) return r;

  auto args = numbered(L, Args, "arg");
  if (!args) return core::Fail(args.error());
  // Clearing first keeps a second call from appending the same arguments again.
  ArgList.clear();
  for (auto& a : *args) ArgList.push_back(std::move(a.value));

  auto envs = numbered(L, Env, "env");
  if (!envs) return core::Fail(envs.error());
  EnvList.clear();
  for (const auto& e : *envs) {
    // The first = splits the entry, so A=b=c sets A to b=c. A= is accepted with an empty value,
    // while =x fails the name pattern.
    size_t eq = e.value.find('=');
    std::string_view varName = eq == std::string::npos ? std::string_view() : std::string_view(e.value).substr(0, eq);
    if (eq == std::string::npos || !RE2::FullMatch(varName, scriptEnvName()))
      return core::Fail(fmt::format(
          "{} env.{}: expected NAME=value, the name letters, digits and _, not starting with a digit", L, e.key));
    if (varName.starts_with(kScriptReservedEnvPrefix))
      return core::Fail(fmt::format("{} env.{} sets {}: quorvand sets the {}* variables itself", L, e.key, varName,
                                    kScriptReservedEnvPrefix));
    // The = in lead keeps A from matching AB=1. A repeated name is overwritten where it stands:
    // A=1, B=2, A=3 gives A=3, B=2.
    std::string lead = std::string(varName) + "=";
    auto it = std::find_if(EnvList.begin(), EnvList.end(), [&](const std::string& s) { return s.starts_with(lead); });
    if (it != EnvList.end()) {
      *it = e.value;
      if (printNotices)
        logger().Warn().Printf("{} sets {} twice in env; the later value, env.{}, is used", L, varName, e.key);
    } else {
      EnvList.push_back(e.value);
    }
  }

  if (Interval < kMinScriptInterval)
    return core::Fail(fmt::format("{} interval = {}: at least {}", L, dur(Interval), dur(kMinScriptInterval)));
  if (StartDelay < Duration::zero())
    return core::Fail(fmt::format("{} startDelay = {}: cannot be negative", L, dur(StartDelay)));
  if (Timeout < Duration::zero()) return core::Fail(fmt::format("{} timeout = {}: must be positive", L, dur(Timeout)));
  // Zero stands for unset and becomes 60 seconds. Interval gets no such default here, and a zero
  // there fails the minimum above.
  if (Timeout == Duration::zero()) Timeout = kDefaultScriptTimeout;

  Format = lowerASCII(Format);
  if (Format.empty()) Format = "event";
  if (Format != "event" && Format != "lines" && Format != "prometheus")
    return core::Fail(fmt::format(
        "{} format = {}: event (all of the output is one event), lines (one event per line) or prometheus (a "
        "Prometheus text exposition)",
        L, Format));
  if (EventPattern && Format != "lines")
    return core::Fail(fmt::format("{} eventPattern joins lines, and needs format = lines", L));
  // Only the first setting found is named in the error, in the order tested. Empty patterns and
  // blank strings count as unset.
  if (Format != "prometheus") {
    auto anyPattern = [](const std::map<std::string, Regex>& m) {
      return std::any_of(m.begin(), m.end(), [](const auto& kv) { return kv.second && !kv.second->pattern().empty(); });
    };
    std::string_view key;
    if (anyPattern(Whitelists))
      key = "whitelist";
    else if (anyPattern(Blacklists))
      key = "blacklist";
    else if (IncludeHelp)
      key = "includeHelp";
    else if (!trimSpace(IndexType).empty())
      key = "indexType";
    else if (!trimSpace(MetricsIndex).empty())
      key = "metricsIndex";
    else if (!trimSpace(MetricsOutput).empty())
      key = "metricsOutput";
    if (!key.empty())
      return core::Fail(fmt::format("{} {} reads Prometheus samples, and needs format = prometheus", L, key));
  }

  if (!User.empty()) {
    // name:group passes, while :group and name: fail because one side is empty. Nothing is looked
    // up here, so an unknown user is not noticed.
    size_t colon = User.find(':');
    bool bad = colon == 0 || (colon != std::string::npos && colon + 1 == User.size());
    if (bad)
      return core::Fail(
          fmt::format("{} user = {}: a user name or uid, optionally followed by :group or :gid", L, User));
  }
  if (!Root.empty())
    if (auto r = checkPath(L, "root", Root); !r) return r;
  // The default has to be set before the check, because checkPath refuses an empty path.
  if (WorkingDirectory.empty()) WorkingDirectory = "/";
  if (auto r = checkPath(L, "workingDirectory", WorkingDirectory); !r) return r;

  // Zero becomes 1048576 bytes, which is 1 MiB. A value of exactly 67108864 still passes.
  if (MaxOutputSize == 0) MaxOutputSize = kDefaultMaxOutputSize;
  if (MaxOutputSize > kMaxMaxOutputSize)
    return core::Fail(
        fmt::format("{} maxOutputSize = {}: at most {} (64MB)", L, MaxOutputSize.Bytes(), kMaxMaxOutputSize));

  // Both fallbacks are known not to be empty, since the name and Command were checked at the top.
  if (Type.empty()) Type = std::string(name);
  if (Source.empty()) Source = Command;
  return core::Ok();
}

// An error leaves the sections before it already rewritten and those after it unchecked.
core::Result<void> Configuration::finalizeScripts(bool printNotices) {
  for (auto& [name, section] : InputScripts) {
    if (!section) continue;
    if (auto r = section->finalize(name, printNotices); !r) return r;
  }
  return core::Ok();
}

}  // namespace quorvand::configuration

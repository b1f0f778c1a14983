/*
 * Replaces ${name} references in text with values from the process environment. Format and
 * FormatWith share the scanner expand and differ in the resolver they pass: the environment alone,
 * or the map first. FormatURL scans for itself, because it needs the text before a reference to
 * decide on IPv6 brackets, and its lookup prefers an exact name. Nothing is cached; each lookup
 * reads the environment anew.
 */
#include "core/env/env.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <functional>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace quorvand::core::env {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Calls fn(name, value) for each environment entry in order until it
// returns true.
template <typename Fn>
bool forEachEntry(Fn fn) {
  // environ itself can be null, for example after clearenv, hence the first test.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so a value may contain more of them. An entry without one becomes a
    // name with an empty value.
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
    if (fn(name, value)) return true;
  }
  return false;
}

// A reference matches NAME when it is NAME or NAME in lower case.
bool answers(std::string_view var, std::string_view ref) {
  if (var == ref) return true;
  if (var.size() != ref.size()) return false;
  for (size_t i = 0; i < var.size(); ++i) {
    // Only var is lowered. For NODE, "node" matches, but "Node" fails at its first letter ('n'
    // against 'N').
    if (std::tolower(static_cast<unsigned char>(var[i])) != static_cast<unsigned char>(ref[i])) return false;
  }
  return true;
}

std::optional<std::string> fromEnvironment(std::string_view ref) {
  std::optional<std::string> found;
  forEachEntry([&](std::string_view name, std::string_view value) {
    if (!answers(name, ref)) return false;
    // Copied, since value points into the environment's own storage. The first answering entry
    // ends the walk, even if a later one has the exact name.
    found = std::string(value);
    return true;
  });
  return found;
}

// One left-to-right pass over text: each "${name}" that resolve() answers is
// replaced; everything else, inserted values included, is copied as is.
std::string expand(std::string_view text,
                   const std::function<std::optional<std::string>(std::string_view)>& resolve) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = text.find("${", i);
    if (start == std::string_view::npos) break;
    size_t end = text.find('}', start + 2);
    // Without a '}' from here on, no later reference can be closed either, so the rest is copied
    // as it stands.
    if (end == std::string_view::npos) break;
    out.append(text.substr(i, start - i));
    if (auto value = resolve(text.substr(start + 2, end - start - 2))) {
      out += *value;
      i = end + 1;
    } else {
      // Not a variable: keep the "$" and look for a reference inside, as in
      // "${A${B}}".
      out.push_back('$');
      // With B=x, "${A${B}}" first yields the name "A${B", which fails. Scanning resumes at 1,
      // finds "${" at 3, copies "{A", inserts x and ends as "${Ax}".
      i = start + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string Format(std::string_view text) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  return expand(text, [](std::string_view ref) -> std::optional<std::string> {
    if (ref.empty()) return std::nullopt;
    return fromEnvironment(ref);
  });
}

std::string FormatWith(std::string_view text, const std::map<std::string, std::string>& vars) {
  if (text.find("${") == std::string_view::npos) return std::string(text);
  return expand(text, [&vars](std::string_view ref) -> std::optional<std::string> {
    if (ref.empty()) return std::nullopt;
    // The map iterates in key order, upper case before lower. With both ENV and env as keys,
    // "${env}" therefore takes the value of ENV.
    for (const auto& [key, value] : vars) {
      if (answers(key, ref)) return value;
    }
    return fromEnvironment(ref);
  });
}

std::optional<std::string> lookupVariable(std::string_view name) {
  std::string exact(name);
  // A variable that is set but empty counts as found and gives "".
  if (const char* v = std::getenv(exact.c_str())) return std::string(v);
  std::optional<std::string> found;
  forEachEntry([&](std::string_view var, std::string_view value) {
    if (lower(var) != name) return false;
    found = std::string(value);
    return true;
  });
  return found;
}

bool atHost(std::string_view prefix) {
  auto scheme = prefix.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = prefix.substr(scheme + 3);
  if (authority.find_first_of("/?#") != std::string_view::npos) return false;
  return authority.empty() || authority.back() == '@';
}

bool isBareIPv6(std::string_view value) {
  // IPv6 text has at least one colon, so most other values skip the copy and the parse. inet_pton
  // then rejects brackets, ports and zones.
  if (value.find(':') == std::string_view::npos) return false;
  std::string s(value);
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string FormatURL(std::string_view text) {
  std::string out;
  size_t copied = 0;  // text[0, copied) is in out
  size_t pos = 0;
  while (true) {
    size_t start = text.find("${", pos);
    if (start == std::string_view::npos) break;
    size_t end = text.find('}', start + 2);
    if (end == std::string_view::npos) break;
    if (end == start + 2) {  // "${}" names nothing
      // Only pos moves. copied stays behind, so the skipped characters go out with the next copy.
      pos = start + 1;
      continue;
    }
    std::string_view name = text.substr(start + 2, end - start - 2);
    out.append(text.substr(copied, start - copied));
    if (auto value = lookupVariable(name)) {
      // Looks at the original text, not at out, so inserted values cannot change where the host is
      // taken to start.
      if (atHost(text.substr(0, start)) && isBareIPv6(*value)) {
        out += '[' + *value + ']';
      } else {
        out += *value;
      }
    } else {
      // The reference is copied whole and scanning continues after its '}', so unlike in expand a
      // reference nested inside is not tried: "${A${B}}" stays unchanged.
      out.append(text.substr(start, end + 1 - start));
    }
    copied = pos = end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace quorvand::core::env

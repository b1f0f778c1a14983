#include "core/ini/env.h"

#include <vector>

#include "core/log/logger.h"
#include "core/text/text.h"

extern char** environ;

namespace quorvand::core::ini {
namespace {

std::string loweredKey(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

void OverrideEnvEntries(std::string_view prefix, std::span<const std::string_view> entries, Content& content) {
  static log::Logger& logger = log::ForPackage();
  for (std::string_view entry : entries) {
    if (entry.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = entry.substr(prefix.size());
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      logger.Warn().Printf("ini: malformed environment entry {}", text::Quote(entry));
      continue;
    }
    std::string_view name = rest.substr(0, eq);
    std::string_view value = rest.substr(eq + 1);
    std::string_view section_key;
    if (name.find("__") != std::string_view::npos) {
      section_key = name;
    } else {
      size_t eq2 = value.find('=');
      if (eq2 == std::string_view::npos || value.substr(0, eq2).find("__") == std::string_view::npos) {
        logger.Warn().Printf("ini: environment variable {} is not in SECTION__KEY=value form",
                             text::Quote(entry.substr(0, prefix.size() + eq)));
        continue;
      }
      section_key = value.substr(0, eq2);
      value = value.substr(eq2 + 1);
    }
    size_t sep = section_key.find("__");
    content[loweredKey(section_key.substr(0, sep))][loweredKey(section_key.substr(sep + 2))] = std::string(value);
  }
}

void OverrideEnv(std::string_view prefix, Content& content) {
  std::vector<std::string_view> entries;
  for (char** e = environ; e && *e; ++e) entries.emplace_back(*e);
  OverrideEnvEntries(prefix, entries, content);
}

}  // namespace quorvand::core::ini

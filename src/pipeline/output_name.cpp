/*
 * Parses output settings into name and index pairs, and recognises names that refer to a user's
 * own output. The parser scans the text with one shared regular expression, match by match, and
 * collects the distinct definitions in order of first appearance. The other two functions look at
 * the characters directly and do not use the expression.
 */
#include "pipeline/output_name.h"

#include <re2/re2.h>

#include <algorithm>

namespace quorvand::pipeline {
namespace {

const RE2& reOutputParser() {
  // Built once on first use and never deleted, so it stays usable while other static objects are
  // destroyed at exit.
  static const RE2* re = new RE2(re2::StringPiece(kOutputParserPattern.data(), kOutputParserPattern.size()));
  return *re;
}

}  // namespace

std::vector<OutputDefinition> ParseOutput(std::string_view text) {
  std::vector<OutputDefinition> out;
  if (text.empty()) {
    // Empty text still yields one definition, a default one, so the result always has at least one
    // element.
    out.emplace_back();
    return out;
  }
  const RE2& re = reOutputParser();
  // Groups: 1 the name, 2 its "::" part, 3 the bracketed index, 4 the index.
  re2::StringPiece groups[5];
  size_t pos = 0;
  while (pos < text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 5)) {
    OutputDefinition def{std::string(groups[1].data(), groups[1].size()),
                         std::string(groups[4].data(), groups[4].size())};
    if (std::find(out.begin(), out.end(), def) == out.end()) out.push_back(std::move(def));
    // Matches are never empty (a name has at least one character).
    pos = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
  }
  // When nothing matched, the whole text becomes the name, with an empty index.
  if (out.empty()) out.push_back(OutputDefinition{std::string(text), ""});
  return out;
}

std::vector<OutputDefinition> ParseOutput(const std::optional<std::string>& text) {
  return ParseOutput(text ? std::string_view(*text) : std::string_view());
}

std::optional<UserOutputName> UserOutput(std::string_view name) {
  constexpr std::string_view kPrefix = "splunk::user/";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  // Split at every "/": "splunk::user", namespace, name; nothing more.
  std::string_view rest = name.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view ns = rest.substr(0, slash);
  std::string_view out = rest.substr(slash + 1);
  // For example "splunk::user/ns/out" gives "ns" and "out", while an empty part or a further slash
  // gives no result.
  if (ns.empty() || out.empty() || out.find('/') != std::string_view::npos) return std::nullopt;
  return UserOutputName{std::string(ns), std::string(out)};
}

bool HasAnIndexOrMoreThanOneOutput(std::string_view text) {
  return text.find_first_of("[,") != std::string_view::npos;
}

}  // namespace quorvand::pipeline

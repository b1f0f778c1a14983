// Output names: which outputs a workload's events go to, written as text.
//
// One text in configuration, annotations or labels may name several
// outputs, each optionally with an index: "splunk::a[idx1],splunk::b". A name
// is an output kind ("splunk"), "devnull", a named output ("splunk::prod") or
// a user output defined in the cluster ("splunk::user/<namespace>/<name>").
// ParseOutput splits such a text into definitions; the output factory
// resolves each name. All functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvand::pipeline {

// One output a text names. Both fields empty means the default output.
struct OutputDefinition {
  std::string Name;
  // The index to send to; empty for the output's default.
  std::string Index;

  friend bool operator==(const OutputDefinition&, const OutputDefinition&) = default;
};

// The output-name grammar, as compiled once for the process:
// a name of characters other than blanks, commas, colons and square
// brackets, optionally "::" and more characters other than blanks, commas
// and "["; then optionally "[index]".
inline constexpr std::string_view kOutputParserPattern = R"(([^\s,:\[\]]+(::[^\s,\[]+)?)(\[([^\s,\]]*)\])?)";

// Splits `text` into definitions, left to right, skipping what lies between
// matches and leaving out repeats. The empty text gives one default
// definition; a text with no match at all gives one definition named by the
// whole text. Never empty.
std::vector<OutputDefinition> ParseOutput(std::string_view text);
// The same for an optional text: absent means empty.
std::vector<OutputDefinition> ParseOutput(const std::optional<std::string>& text);
inline std::vector<OutputDefinition> ParseOutput(const char* text) { return ParseOutput(std::string_view(text)); }
inline std::vector<OutputDefinition> ParseOutput(const std::string& text) {
  return ParseOutput(std::string_view(text));
}

// A user output's parts: "splunk::user/<namespace>/<name>".
struct UserOutputName {
  std::string Namespace;
  std::string Name;
};
// The namespace and name of a user-output name, or nothing when `name` is
// not one (wrong prefix, not exactly three "/"-separated parts, or an empty
// namespace or name).
std::optional<UserOutputName> UserOutput(std::string_view name);

// True when the text holds "[" or ",": more than one plain output name.
bool HasAnIndexOrMoreThanOneOutput(std::string_view text);

}  // namespace quorvand::pipeline
